// The layers of the source tree, lowest first, as the top CMakeLists.txt lists
// them (CORVINA_FOLDERS, handed to the tests as CORVINA_LAYERS), and the layer
// a file belongs to.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline const std::vector<std::string> kOrder = [] {
    std::vector<std::string> order;
    std::istringstream list(CORVINA_LAYERS);
    for (std::string folder; std::getline(list, folder, ',');)
        order.push_back(folder);
    return order;
}();

// The folder of kOrder that holds a path relative to the source root, the longest match.
inline std::string FolderOf(const std::string& path) {
    std::string best;
    for (const std::string& f : kOrder)
        if (path.rfind(f + "/", 0) == 0 && f.size() > best.size()) best = f;
    return best;
}
