#pragma once

#include <QHash>
#include <QString>
#include <QTranslator>

// Stands in for the desktop client's translation files: it translates the
// dialogs' texts from a small table of the client's three languages. The
// language is named, as in the client, by the translation file name.
class HostTranslator : public QTranslator
{
public:
    explicit HostTranslator(const QString& translationFile, QObject* parent = nullptr);

    QString translate(const char* context, const char* sourceText,
                      const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override;

private:
    QHash<QString, QString> m_texts; // "context\nsource" -> text
};
