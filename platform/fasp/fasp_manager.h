#pragma once

// Stand-in for the FASP manager kit (see README.md): the manager singleton,
// transfer parameters, locations, job orders, event functors, statistics and
// the kit's exceptions. Jobs run in threads of their own and copy files
// between the local disk and a remote storage root on this machine.
//
// One job, in its own thread:
//
//   LaunchJob -> CONNECTING (event 1) -> log-in against the remote root
//      refused / root missing -> SESSION_ERROR (7), state Failed, end
//      never-ready fault       -> waits in Connecting until StopJob
//   -> Starting, SESSION_START (8), Transferring
//   -> per AddSourcePath, in order:
//        FILE_START (3) -> PROGRESS (5)... -> FILE_STOP (4)
//                                         \-> FILE_ERROR (2) (session goes on)
//   -> StopJob: SESSION_STOP (9), state Finished, end
//   CancelJob aborts the file in flight; its partial file stays, and a later
//   job resumes it only when the resume check finds the same source. A file
//   whose source changed while it was read (size, time or identity at its
//   end differ from its start; cut short) ends in FILE_ERROR naming the
//   change, and its partial file goes.
//
// Events reach the job's functor on the job's thread, never under a kit lock.

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(QOR_FASP_LIBRARY)
#define QOR_FASP_EXPORT __attribute__((visibility("default")))
#else
#define QOR_FASP_EXPORT
#endif

namespace Aspera {
namespace FaspManager {

// Event numbers as the kit delivers them.
enum callback_event_e {
    MEASURING_BANDWIDTH_EVENT = 0,
    CONNECTING_EVENT = 1,
    FILE_ERROR_EVENT = 2,
    FILE_START_EVENT = 3,
    FILE_STOP_EVENT = 4,
    PROGRESS_EVENT = 5,
    RATE_MODIFICATION_EVENT = 6,
    SESSION_ERROR_EVENT = 7,
    SESSION_START_EVENT = 8,
    SESSION_STOP_EVENT = 9
};

enum job_state_e {
    JOB_IDLE = 0,
    JOB_CONNECTING = 1,
    JOB_AUTHENTICATING = 2,
    JOB_STARTING = 3,
    JOB_TRANSFERRING = 4,
    JOB_FAILED = 5,
    JOB_FINISHED = 6
};

QOR_FASP_EXPORT const char* JobStateName(job_state_e state);

// ControlJob command: new target rate, minimum rate and policy.
constexpr int CONTROL_RATE_AND_POLICY = 56;

class QOR_FASP_EXPORT Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string getMessage() const { return what(); }
};
class QOR_FASP_EXPORT XferException : public Exception { using Exception::Exception; };
class QOR_FASP_EXPORT ValidationException : public Exception { using Exception::Exception; };
class QOR_FASP_EXPORT SendException : public Exception { using Exception::Exception; };
class QOR_FASP_EXPORT StateException : public Exception { using Exception::Exception; };
class QOR_FASP_EXPORT JobNotFoundException : public Exception { using Exception::Exception; };

// Transfer parameters; each field notes the ascp option it stands for.
class QOR_FASP_EXPORT XferParams {
public:
    int tcpPort = 22;                       // -P
    int64_t targetRateKbps = 10000;         // -l, kilobits per second
    int64_t minRateKbps = 0;                // -m
    int encryption = 1;                     // 0 adds -T (no encryption)
    int policy = 2;                         // 0 fixed, 1 high, 2 fair, 3 low
    bool createDir = false;                 // -d
    int resumeCheck = 2;                    // -k0 none, -k1 attributes, -k2 sparse, -k3 full checksum
    std::string cookie;                     // ASPERA_SCP_COOKIE
    bool precalculateJobSize = false;       // --precalculate-job-size
    bool preserveTimes = false;             // -p
    bool keepAlive = false;                 // --keepalive
    int overwrite = 3;                      // 1 never, 2 always, 3 diff, 4 older, 5 diff+older
    int retryTimeout = 0;                   // --retry-timeout
    bool manifestSuffix = false;            // adds " s" after -M
    bool optionW = false;                   // -w f

    // The ascp option text these fields give (logged by the stand-in).
    std::string AscpOptions() const;
};

// A rate change for a running job (ControlJob).
struct RateUpdate {
    int64_t targetRateKbps = 0;
    int64_t minRateKbps = 0;
    int policy = 2;
};

class QOR_FASP_EXPORT Location {
public:
    virtual ~Location() = default;
    bool IsRemote() const { return m_remote; }
    const std::string& Host() const { return m_host; }
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }

protected:
    Location(bool remote, std::string host, std::string user, std::string password)
        : m_remote(remote), m_host(std::move(host)), m_user(std::move(user)), m_password(std::move(password)) {}

private:
    bool m_remote;
    std::string m_host, m_user, m_password;
};

class QOR_FASP_EXPORT LocalLocation : public Location {
public:
    LocalLocation() : Location(false, {}, {}, {}) {}
};

class QOR_FASP_EXPORT RemoteLocation : public Location {
public:
    RemoteLocation(const std::string& host, const std::string& user, const std::string& password)
        : Location(true, host, user, password) {}
};

// Source, destination and parameters of one job; borrowed by the kit only
// during LaunchJob (it copies what it needs).
class QOR_FASP_EXPORT JobOrder {
public:
    JobOrder(Location* source, Location* destination, XferParams* params)
        : m_source(source), m_destination(destination), m_params(params) {}
    Location* Source() const { return m_source; }
    Location* Destination() const { return m_destination; }
    XferParams* Params() const { return m_params; }

private:
    Location* m_source;
    Location* m_destination;
    XferParams* m_params;
};

struct JobStats {
    std::string jobId;
    job_state_e state = JOB_IDLE;
    uint64_t timestampMs = 0;       // when the event was made
    uint64_t bytesTransferred = 0;  // running count over the whole job
    uint64_t rateKbps = 0;          // target rate in force
    std::string errorText;
};

struct FileStats {
    std::string name;               // source path as added
    uint64_t size = 0;
    uint64_t bytesWritten = 0;      // of this file, resumed part included
    uint64_t startByte = 0;         // where this run of the file began (resume)
    bool skipped = false;           // the target held it already (the overwrite policy): nothing sent
    uint64_t startTimeMs = 0;
    std::string errorText;
};

// The kit's event entry: a cloneable, comparable callable.
class QOR_FASP_EXPORT Functor {
public:
    virtual ~Functor() = default;
    virtual void operator()(callback_event_e event, const JobStats* job, const FileStats* file) = 0;
    virtual Functor* Clone() const = 0;
    virtual bool Equals(const Functor& other) const = 0;
};

template <typename T>
class CallbackFunctor : public Functor {
public:
    using Method = void (T::*)(callback_event_e, const JobStats*, const FileStats*);
    CallbackFunctor(T* object = nullptr, Method method = nullptr) : m_object(object), m_method(method) {}

    void operator()(callback_event_e event, const JobStats* job, const FileStats* file) override
    {
        if (m_object && m_method)
            (m_object->*m_method)(event, job, file);
    }
    Functor* Clone() const override { return new CallbackFunctor(m_object, m_method); }
    bool Equals(const Functor& other) const override
    {
        auto* same = dynamic_cast<const CallbackFunctor*>(&other);
        return same && same->m_object == m_object && same->m_method == m_method;
    }

private:
    T* m_object;
    Method m_method;
};

class ManagerPrivate;

class QOR_FASP_EXPORT Manager {
public:
    // The process-wide manager; made on first use when create is true.
    static Manager* GetInstance(bool create = true);
    // Stops every job, waits for their threads and drops the manager.
    static void Destroy();

    void SetDebugLevel(int level);
    int DebugLevel() const;

    // Launches a job and returns its id; throws ValidationException for an
    // incomplete order and XferException when ascp is missing.
    std::string LaunchJob(JobOrder* order, Functor* functor);
    JobStats GetJobStats(const std::string& jobId);
    void AddSourcePath(const std::string& jobId, const std::string& source, const std::string& destination,
                       int64_t startByte = 0, int64_t endByte = 0);
    void CancelJob(const std::string& jobId);
    void StopJob(const std::string& jobId);
    void ControlJob(int command, const RateUpdate& update, const std::string& jobId);

private:
    Manager();
    ~Manager();
    ManagerPrivate* d;
};

// The ascp program the kit starts (UTF-8 path, at most 520 bytes kept).
QOR_FASP_EXPORT void SetAscpPath(const char* path);
QOR_FASP_EXPORT std::string AscpPath();

} // namespace FaspManager
} // namespace Aspera

// What the stand-in adds for its users: where ascp is looked for, where the
// remote end stores its files, and faults for tests.
namespace fasp_standin {

// "<application folder>/aspera/ascp" (the one place that names it), or the
// path set with SetAscpProgramForTest.
QOR_FASP_EXPORT QString AscpProgramPath();
QOR_FASP_EXPORT void SetAscpProgramForTest(const QString& path);

// The remote storage root: SetRemoteRoot, else the environment variable
// QOR_FASP_REMOTE_ROOT. Remote paths are taken below it.
QOR_FASP_EXPORT void SetRemoteRoot(const QString& root);
QOR_FASP_EXPORT QString RemoteRoot();

struct Faults {
    QString refuseUser;         // log-in of this user is refused
    int failNthFile = 0;        // the n-th file added to a job (1-based) fails
    bool neverReady = false;    // jobs never reach their session start
    bool strayFileError = false; // a file error event follows each completed file
    bool refuseAddSource = false; // AddSourcePath throws SendException
};
QOR_FASP_EXPORT void SetFaultsForTest(const Faults& faults);

// Bytes written into files by all jobs of the process so far.
QOR_FASP_EXPORT quint64 BytesWrittenForTest();

} // namespace fasp_standin
