/*
 * Answers header texts by column, and an invalid QVariant outside the range.
 */
#include "core/tree/m7_tree_root.h"

M7TreeRoot::M7TreeRoot(const QStringList &headers)
{
    m_columns = headers;
}

QVariant M7TreeRoot::data(int column, int) const
{
    if (column < 0 || column >= m_columns.size())
        return {};
    return m_columns.at(column);
}
