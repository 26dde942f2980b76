#pragma once

#include <QHash>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <optional>
#include <utility>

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
    // The default comparison, on texts read once per pass of the event loop:
    // sorting ten thousand lamps asks for each row's text a dozen times.
    bool lessThan(const QModelIndex &source_left, const QModelIndex &source_right) const override;

private:
    bool matches(int source_row, const QModelIndex &source_parent) const;
    bool groupMatches(const QModelIndex &group) const;
    QVariant sortValue(const QModelIndex &index) const;
    void forgetGroupMatch() const;
    void forgetLater() const;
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
    // Each lamp row's own answer in this pass (Qt's recursive filtering asks
    // again for rows our group rule has already read), for this filter.
    mutable QHash<const void *, bool> m_rowMatches;
    mutable QRegularExpression m_rowMatchFilter;
    // Sort values of this pass by item and column.
    mutable QHash<std::pair<const void *, int>, QVariant> m_sortValues;
    mutable bool m_forgetQueued = false;
    QList<QMetaObject::Connection> m_sourceConnections;
};
