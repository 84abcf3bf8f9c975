#pragma once

// Record types shared by the web API client, the intranet server and client
// and their host. They travel by value through queued signals (see
// qor_types::registerMetaTypes()).

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace qor_scene_types {

// One job of an intranet client, as the host reports its state.
struct IntranetScene {
    QString sceneId;
    QString sceneName;
    QString projectId;
    QString projectName;
    QString jobId;
    QString jobNumber;
    QString sceneFile;          // path of the scene on the owner's machine
    QString clientId;           // intranet client that owns the scene
    int status = 0;
    QString progress;
    QString startTime;
    QString endTime;
    QString intranetSceneId;
    QString speed = QStringLiteral("-");
    QString outputDir;
};

// An analysed scene of the host's project view.
struct Scene {
    QString projectId;
    QString sceneId;
    QString sceneName;
    QString scenePath;
};

}  // namespace qor_scene_types

namespace qor_general_types {

// One job as the web API lists it.
struct WebInfo {
    QString jobId;
    QString jobName;
    QString projectId;
    QString projectName;
    int status = 0;
    QString progress;
};

// The sub-centre (region) an account works in.
struct SubCenter {
    QString subcenterid;
    QString server;
    QString udtserver;
    QString udtport;
    QString ftpserver;
    QString asperaserver;
    QString asperaport;
    QString wsserver;
    QString wsport;
    QString servername;
    QString networkoperator;
    QVariantMap name;           // display names by language code
    int order = 0;
};

namespace AuthSet {
// The farm account's log-in data, as the host logged in.
struct LoginInfo {
    SubCenter subCenter;
    QString loginName;
    QString password;
    bool useAlternativeName = false;
    QString alternativeName;
    QString cachePath;          // analysis cache folder
};
}  // namespace AuthSet

// One user of the intranet server's user table.
struct IntranetUserInfo {
    QString userName;
    QString password;
    QString remark;
    QString status;             // "1": enabled
};

// Settings of the host that intranet peers receive.
struct GeneralSet {
    QString pluginSettings;
    QString compressPath;
};

}  // namespace qor_general_types

Q_DECLARE_METATYPE(qor_scene_types::IntranetScene)
Q_DECLARE_METATYPE(qor_scene_types::Scene)
Q_DECLARE_METATYPE(qor_general_types::WebInfo)
Q_DECLARE_METATYPE(qor_general_types::SubCenter)
Q_DECLARE_METATYPE(qor_general_types::AuthSet::LoginInfo)
Q_DECLARE_METATYPE(qor_general_types::IntranetUserInfo)
Q_DECLARE_METATYPE(qor_general_types::GeneralSet)
