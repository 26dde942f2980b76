#pragma once

#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <optional>

// Filters the lamp tree so that a group and its lamps show together: a group
// is shown when it or one of its lamps matches, a lamp when it or its group
// matches. Sorting is the proxy's default.
class M7SortFilterProxyModel final : public QSortFilterProxyModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7SortFilterProxyModel)

public:
    explicit M7SortFilterProxyModel(QObject *parent = nullptr);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex &source_parent) const override;

private:
    bool matches(int source_row, const QModelIndex &source_parent) const;
    bool groupMatches(const QModelIndex &group) const;
    void forgetGroupMatch() const;
    void watchSource();

    // Whether the group asked for last matches on its own. Each lamp of a
    // group that does not match asks it, and the group's status cell reads
    // every lamp of the group, so one filter pass over a large group would
    // read the group's lamps once per lamp. Kept only while the filter and
    // the source rows stay the same, and never beyond the current pass of
    // the event loop (lamp records change without notice).
    struct GroupMatch {
        QModelIndex group;
        QRegularExpression filter;
        int column = 0;
        int role = 0;
        bool matches = false;
    };
    mutable std::optional<GroupMatch> m_groupMatch;
    mutable bool m_forgetQueued = false;
    QList<QMetaObject::Connection> m_sourceConnections;
};
