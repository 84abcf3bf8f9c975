#pragma once

// The console view of one brov_host job.
//
// What is shown: one line per running file (name, percent, MB/s, time left)
// and a footer the host sets (the job's counts); event lines (tasks queued,
// retries, warnings) are printed above them.
//
//   InPlace (a terminal)  the file lines and the footer form a block at the
//                         bottom; each Tick redraws it where it stands (cursor
//                         up over the old block, clear, draw). Lines are cut
//                         to the terminal's width and the block to its height,
//                         so that no line wraps and cursor-up finds the top.
//   Plain (pipe or file)  the block is printed as plain stamped lines, at most
//                         once per kPlainPeriodMs.
//   EventsOnly            no progress at all (the raw signal lines, or
//                         --quiet-progress).
//
// Lives in the host's thread; times are milliseconds since the job started,
// handed in by the caller, so the view keeps no clock of its own.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class ProgressView
{
public:
    enum class Mode { InPlace, Plain, EventsOnly };
    static constexpr qint64 kPlainPeriodMs = 5000;
    // Rates are measured over at least this span of reports.
    static constexpr qint64 kRateSpanMs = 1000;

    using Writer = std::function<void(const QByteArray&)>;
    ProgressView(Writer write, Mode mode, int columns = 80, int rows = 24);

    Mode mode() const { return m_mode; }
    // The terminal's size (InPlace), taken again when it changes.
    void Resize(int columns, int rows);

    // A progress report of a running file. reportedMBps is the library's own
    // figure; where it has none (0) the rate is measured from the offsets.
    void Update(qint64 id, const QString& name, qint64 done, qint64 total, double reportedMBps, qint64 nowMs);
    void Remove(qint64 id);
    void SetFooter(const QString& footer);
    // An event line, stamped with the job's time, above the block.
    void Event(const QString& text, qint64 nowMs);
    // A line as it is (the summary), above the block.
    void Print(const QString& text);
    // Redraws the block (InPlace) or prints it when a plain period has passed.
    void Tick(qint64 nowMs);
    // Erases the block: the job is over.
    void Close();

    // Bytes as "70.0 kB", "600.0 MB" (powers of 1000), rates with "/s".
    static QString Size(double bytes);
    // Escapes what would steer a terminal: C0 and C1 controls and DEL.
    static QString Printable(const QString& text);
    // Columns a text takes on a terminal (East Asian wide characters two,
    // combining marks none).
    static int Columns(const QString& text);
    // Cut to at most columns, "..." in front when something was cut.
    static QString ElideLeft(const QString& text, int columns);

private:
    struct File
    {
        QString name;
        qint64 done = 0;
        qint64 total = 0;
        double reported = 0; // bytes per second by the library; 0: none
        double measured = -1; // bytes per second by the offsets; negative: not yet
        qint64 anchorMs = 0; // the report the next measure starts from
        qint64 anchorDone = 0;
        qint64 order = 0;
    };
    QStringList BlockLines(bool fitToTerminal) const;
    QString FileLine(const File& file, bool fitToTerminal) const;
    QByteArray Erase() const;
    QByteArray Draw(const QStringList& lines);
    static QString Stamp(qint64 nowMs);

    Writer m_write;
    Mode m_mode;
    int m_columns;
    int m_rows;
    QMap<qint64, File> m_files;
    qint64 m_nextOrder = 0;
    QString m_footer;
    QStringList m_drawnLines;
    int m_drawn = 0; // lines of the block now on the terminal
    qint64 m_lastPlainMs = 0;
};
