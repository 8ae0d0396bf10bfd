/*
 * Hands the command line to wWinMain and exits with its result.
 */
#include "ui/Corvina.h"

int main(int argc, char** argv) {
    return wWinMain(argc, argv);
}
