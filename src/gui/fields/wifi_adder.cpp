#include "gui/fields/wifi_adder.h"

#include "gui/fields/encryption_selector.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVariantMap>

WifiAdder::WifiAdder(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
{
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    m_ssid = new QLineEdit(container);
    m_ssid->setFixedWidth(SSID_WIDTH);
    if (label)
        m_ssid->setAccessibleName(label->text());
    m_encryption = new EncryptionSelector(nullptr, nullptr, container);
    m_encryption->setParent(this);
    m_encryption->comboBox()->setAccessibleName(QStringLiteral("Security"));
    layout->addWidget(m_ssid);
    layout->addWidget(m_encryption->getField());
    setField(container);
    connect(m_ssid, &QLineEdit::textChanged, this, [this](const QString &text) { changed(text); });
}

WifiAdder::~WifiAdder() = default;

QVariant WifiAdder::getValue() const
{
    return QVariantMap { { QStringLiteral("ssid"), m_ssid->text().trimmed() },
                         { QStringLiteral("security"), m_encryption->getValue() },
                         { QStringLiteral("rssi"), NEW_AP_RSSI } };
}

QList<QWidget *> WifiAdder::focusWidgets() const
{
    return { m_ssid, m_encryption->getField() };
}

void WifiAdder::resetValue()
{
    m_ssid->clear();
}
