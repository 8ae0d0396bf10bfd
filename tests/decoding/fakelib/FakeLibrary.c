/* A stand-in for libswscale: it reports a version and, with FAKE_COMPLETE,
   has every entry point the program binds (none of them is ever called). */
unsigned swscale_version(void) {
    return FAKE_VERSION;
}

#ifdef FAKE_COMPLETE
void sws_isSupportedInput(void) {}
void sws_getCachedContext(void) {}
void sws_scale(void) {}
void sws_freeContext(void) {}
#endif
