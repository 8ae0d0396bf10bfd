// The groups that the scan harness writes with --json: an array of groups,
// each an array of full paths.
#pragma once

#include <QString>

#include <set>
#include <vector>

// Each group's paths sorted, the groups as a set: the harness's order of both may vary.
// Empty when the file cannot be read.
std::set<std::vector<QString>> HarnessGroups(const QString& jsonPath);
// The same, each group as a set of paths relative to root.
std::set<std::set<QString>> RelativeGroups(const QString& jsonPath, const QString& root);
