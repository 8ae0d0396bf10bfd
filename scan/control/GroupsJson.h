// The groups found, as JSON: an array of groups, each an array of absolute
// paths, the master file first, laid out as QJsonDocument's indented form.
//
// A path is made of bytes, not always UTF-8. Each byte that is not part of a
// UTF-8 sequence is written as the escape \udcXX (XX its value), the mapping
// of PathText, so that the JSON stays valid and every path maps back to its
// bytes: two names that differ only there stay two names.
#pragma once

#include <QByteArray>
#include <QList>

namespace nsScan {

QByteArray GroupsJson(const QList<QList<QByteArray>>& groups);

} // namespace nsScan
