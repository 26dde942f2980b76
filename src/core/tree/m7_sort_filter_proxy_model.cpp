/*
 * Decides which lamp tree rows a view shows and how they sort, keeping answers for a short while.
 * filterAcceptsRow combines a row's own match with its group's or its lamps', through matches and
 * groupMatches, and lessThan compares texts that sortValue has read. The three caches are mutable
 * members filled from const methods. They hold item pointers and plain indexes, so
 * forgetGroupMatch empties them on each source change watchSource listens to, and forgetLater does
 * so once control returns to the event loop.
 */
#include "core/tree/m7_sort_filter_proxy_model.h"

M7SortFilterProxyModel::M7SortFilterProxyModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // Makes the proxy look at a group again when lamps come and go below it;
    // the rows' own answers stay those of filterAcceptsRow.
    setRecursiveFilteringEnabled(true);
    connect(this, &QAbstractProxyModel::sourceModelChanged, this, &M7SortFilterProxyModel::watchSource);
}

// With the filter "kitchen", a group named Kitchen shows all its lamps. A group named Hall with
// one lamp called "Kitchen spot" shows just that lamp, since the other lamps match neither by
// themselves nor through their group.
bool M7SortFilterProxyModel::filterAcceptsRow(int source_row, const QModelIndex &source_parent) const
{
    const QAbstractItemModel *source = sourceModel();
    if (!source)
        return false;
    if (!source_parent.isValid()) {
        // A group: shown when it matches, or for any lamp that matches on its own.
        const QModelIndex group = source->index(source_row, 0, source_parent);
        // Asked first, since a matching group makes reading its lamps unnecessary.
        if (groupMatches(group))
            return true;
        const int lamps = source->rowCount(group);
        for (int row = 0; row < lamps; ++row) {
            if (matches(row, group))
                return true;
        }
        return false;
    }
    // A lamp: shown with every lamp of a group that matches.
    return matches(source_row, source_parent) || groupMatches(source_parent.sibling(source_parent.row(), 0));
}

bool M7SortFilterProxyModel::matches(int source_row, const QModelIndex &source_parent) const
{
    // Top-level rows skip the lamp cache; groupMatches keeps their answer.
    if (!source_parent.isValid())
        return QSortFilterProxyModel::filterAcceptsRow(source_row, source_parent);
    const QModelIndex lamp = sourceModel()->index(source_row, 0, source_parent);
    const QRegularExpression filter = filterRegularExpression();
    // The cache key is the lamp alone, so kept answers hold for one filter over all columns in the
    // display role. With any other setting the cache is emptied here and not filled below.
    if (m_rowMatchFilter != filter || filterKeyColumn() != -1 || filterRole() != Qt::DisplayRole) {
        m_rowMatches.clear();
        m_rowMatchFilter = filter;
    }
    const auto known = m_rowMatches.constFind(lamp.internalPointer());
    if (known != m_rowMatches.constEnd())
        return *known;
    const bool result = QSortFilterProxyModel::filterAcceptsRow(source_row, source_parent);
    if (filterKeyColumn() == -1 && filterRole() == Qt::DisplayRole) {
        m_rowMatches.insert(lamp.internalPointer(), result);
        forgetLater();
    }
    return result;
}

bool M7SortFilterProxyModel::lessThan(const QModelIndex &source_left, const QModelIndex &source_right) const
{
    // Copies: the second look-up may grow the cache under the first.
    const QVariant left = sortValue(source_left);
    const QVariant right = sortValue(source_right);
    // Numbers, dates and missing values keep Qt's own ordering rules.
    if (left.typeId() != QMetaType::QString || right.typeId() != QMetaType::QString)
        return QSortFilterProxyModel::lessThan(source_left, source_right);
    // As the default comparison does for texts.
    if (isSortLocaleAware())
        return left.toString().localeAwareCompare(right.toString()) < 0;
    return left.toString().compare(right.toString(), sortCaseSensitivity()) < 0;
}

QVariant M7SortFilterProxyModel::sortValue(const QModelIndex &index) const
{
    const std::pair<const void *, int> key { index.internalPointer(), index.column() };
    auto it = m_sortValues.find(key);
    if (it == m_sortValues.end()) {
        it = m_sortValues.insert(key, index.data(sortRole()));
        forgetLater();
    }
    return *it;
}

bool M7SortFilterProxyModel::groupMatches(const QModelIndex &group) const
{
    const QRegularExpression filter = filterRegularExpression();
    // Each input of the answer is compared, so a changed filter, column or role leads to a fresh
    // read.
    if (m_groupMatch && m_groupMatch->group == group && m_groupMatch->filter == filter
        && m_groupMatch->column == filterKeyColumn() && m_groupMatch->role == filterRole())
        return m_groupMatch->matches;
    const bool result = matches(group.row(), group.parent());
    m_groupMatch = GroupMatch { group, filter, filterKeyColumn(), filterRole(), result };
    forgetLater();
    return result;
}

// Ten thousand cached reads within one pass of the event loop queue a single clearing, because the
// flag stays set until that call runs.
void M7SortFilterProxyModel::forgetLater() const
{
    if (m_forgetQueued)
        return;
    m_forgetQueued = true;
    // The proxy is the receiver, so Qt drops the queued call if the proxy is destroyed first.
    QMetaObject::invokeMethod(
        const_cast<M7SortFilterProxyModel *>(this),
        [this] {
            m_forgetQueued = false;
            forgetGroupMatch();
        },
        Qt::QueuedConnection);
}

void M7SortFilterProxyModel::forgetGroupMatch() const
{
    m_groupMatch.reset();
    m_rowMatches.clear();
    m_sortValues.clear();
}

void M7SortFilterProxyModel::watchSource()
{
    // Without this, the previous source would go on emptying the caches of the new one.
    for (const QMetaObject::Connection &connection : std::as_const(m_sourceConnections))
        disconnect(connection);
    m_sourceConnections.clear();
    forgetGroupMatch();
    const QAbstractItemModel *source = sourceModel();
    if (!source)
        return;
    const auto forget = [this] { forgetGroupMatch(); };
    // Both signals of each pair are connected: an answer read between them would otherwise outlive
    // the change.
    m_sourceConnections << connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this, forget)
                        << connect(source, &QAbstractItemModel::rowsInserted, this, forget)
                        << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this, forget)
                        << connect(source, &QAbstractItemModel::rowsRemoved, this, forget)
                        << connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this, forget)
                        << connect(source, &QAbstractItemModel::rowsMoved, this, forget)
                        << connect(source, &QAbstractItemModel::dataChanged, this, forget)
                        << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, forget)
                        << connect(source, &QAbstractItemModel::layoutChanged, this, forget)
                        << connect(source, &QAbstractItemModel::modelAboutToBeReset, this, forget)
                        << connect(source, &QAbstractItemModel::modelReset, this, forget);
}
