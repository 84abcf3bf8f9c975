#pragma once

// The remote path of a task, by one rule for every method (UDT, FTP, FASP)
// and both builds, uploads and downloads, single files and folder entries.
// The task's remote folder is read as --remote is (ServerPath: "//jobs" is
// "/jobs", a backslash a separator, an inner ".." goes up, one that climbs
// above the root is refused); every name below it (a folder entry's, the
// file's) is a name the server keeps as it is: a local name that holds a
// backslash or a control character is no such name, and neither is a
// remote one the client would not write. A refusal names that entry, and
// comes before anything is asked of the server.

#include <QString>

struct RemotePath
{
    QString folder; // "/a/b"; "/" the user's root
    QString name; // the file's own name; empty for a folder task
    // The folder with the name below it: "/a/b/n".
    QString path() const;
};

// A task's remote place: its remote folder and file name (an upload's
// local name, a download's remote one, which may hold folders:
// "shot/maps/a.png" is the file a.png of "FOLDER/shot/maps"). Empty when it
// can be sent, with where set; else the reason.
QString RemoteTaskPath(bool upload, const QString& remoteFolder, const QString& fileName, RemotePath& where);

// The remote path of a local folder's entry NAME in the remote folder
// parent (one RemoteTaskPath took): parent/NAME; else why NAME is not sent,
// in the words a folder walk gives for such an entry ("its name holds ...").
QString RemoteEntryPath(const QString& parent, const QString& name, QString& path);
