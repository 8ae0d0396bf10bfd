// A pool's groups as the names of their members, for comparing with what a
// test expects.
#pragma once

#include "scan/model/GroupPool.h"

#include <QString>

#include <set>
#include <vector>

// Each group in the pool's order; its members sorted, or as the group holds them (master first).
std::vector<std::vector<QString>> GroupNames(nsScan::TGroupPool& pool, bool sortMembers = true);
// The same where neither the order of the groups nor that of their members matters.
std::set<std::set<QString>> GroupNameSets(nsScan::TGroupPool& pool);
