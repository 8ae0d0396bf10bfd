/*
 * Turns a pool's groups into lists of member names in the pool's order. GroupNameSets folds those
 * lists into sets, which drops both orders and repeated names within a group.
 */
#include "tests/support/GroupNames.h"

#include "scan/model/ScanGroup.h"

#include <algorithm>

std::vector<std::vector<QString>> GroupNames(nsScan::TGroupPool& pool, bool sortMembers) {
    std::vector<std::vector<QString>> groups;
    for (int g = 0; g < pool.Groups->Count(); ++g) {
        std::vector<QString> names;
        for (nsScan::TScanItem* item : pool.Groups->At(g)->Items)
            names.push_back(item->File.Name);
        if (sortMembers) std::sort(names.begin(), names.end());
        groups.push_back(names);
    }
    return groups;
}

std::set<std::set<QString>> GroupNameSets(nsScan::TGroupPool& pool) {
    std::set<std::set<QString>> groups;
    // Unsorted names are enough here: each set orders them itself.
    for (const std::vector<QString>& names : GroupNames(pool, false))
        groups.emplace(names.begin(), names.end());
    return groups;
}
