#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <utility>

// A package written with libzip: members (name, data) deflated, as real
// packages are. False when libzip refuses any step.
bool writeZip(const QString &path, const QList<std::pair<QByteArray, QByteArray>> &members);
