// Windows, controls, the per-thread modal loop, the dialog script and the
// message boxes.
//
// Modal loop of one dialog (DialogBoxParamW), in the thread that opened it:
//
//   WM_INITDIALOG -> loop: queued message (posted, or sent by another thread)
//                          -> else the next script action for this dialog
//                          -> else a due timer (virtual clock)
//                          -> else wait; idle too long -> failure, end with -1
//                 -> until EndDialog -> WM_DESTROY -> windows destroyed
//
// Control state lives under one lock and may be read or changed from any
// thread; dialog procedures only ever run in their dialog's thread: a message
// for a dialog of another thread is queued there and the sender blocks until
// it has been handled (serving messages sent to its own thread meanwhile).

#include "internal.h"
#include "minwin_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <sstream>

namespace {

// A pending timer of one window. due and period are both in milliseconds of the virtual clock
// g_virtualNow, and fireNextTimer moves due forward by period each time the timer fires.
struct Timer {
    UINT_PTR id;
    UINT period;
    // The absolute virtual time of the next firing. SetTimer sets it to now plus the elapse, so a
    // clock at 500 and an elapse of 100 give 600.
    uint64_t due;
    TIMERPROC proc;
};

} // namespace

// One record serves every kind of window: a dialog, a host window or a control. Fields that belong
// to other kinds stay at their defaults. A record counts as existing only while it is in g_live,
// and every entry point checks that before touching it.
struct HWND__ {
    int id = 0;
    std::string cls; // "DIALOG", "HOST" or a control class of the resource file
    std::u16string text;
    // Controls point to their dialog here. Dialogs and host windows have no parent; dialogs keep
    // their owner separately, and GetParent falls back to the owner.
    HWND__ *parent = nullptr;
    // A dialog's controls, in template order. destroyDialog deletes them together with the dialog.
    std::vector<HWND__ *> children;
    bool enabled = true;
    bool visible = true;
    int check = BST_UNCHECKED;
    // Stays -1 for anything but a radio. createDialog numbers each run of adjacent radios from 1.
    int radioGroup = -1;
    // dialogs
    DLGPROC proc = nullptr;
    HWND owner = nullptr;
    int templateId = 0;
    // The thread that created the window. For a dialog, SendMessageW routes messages to this
    // thread, so its procedure runs only there.
    std::thread::id thread;
    // Set by EndDialog together with result. runModal checks this flag at the top of each pass,
    // and DialogBoxParamW returns result once the loop ends.
    bool ended = false;
    INT_PTR result = 0;
    // The DWLP_MSGRESULT slot. callProc clears it before every call and returns it for a handled
    // WM_NOTIFY.
    LONG_PTR msgResult = 0;
    LONG_PTR userData = 0;
    std::vector<Timer> timers;
    // list and combo boxes
    std::vector<std::u16string> items;
    // -1 means no selection. It is set by the CURSEL messages and by the Select script action.
    int cursel = -1;
    // up-downs
    int lo = 0, hi = 100, pos = 0;
    // The control id of a sibling, looked up again on each position change. When setBuddyInt is
    // set, the position is written into that sibling as decimal text.
    int buddy = 0;
    bool setBuddyInt = false;
    int x = 0, y = 0, width = 0, height = 0;
    LONG_PTR style = 0;
    // edits
    int selStart = 0, selEnd = 0;
    // list boxes
    int horizontalExtent = 0;
    // list views
    struct Column {
        std::u16string text;
        int width;
        int fmt;
    };
    struct Row {
        std::vector<std::u16string> cells;
        // New rows start with state image 1, which Info and the ListCheck action read as
        // unchecked. Image 2 means checked.
        UINT state = INDEXTOSTATEIMAGEMASK(1);
    };
    std::vector<Column> columns;
    std::vector<Row> rows;
    DWORD exStyle = 0;
    // dialogs
    bool needsPaint = false;
    // Set only when DeleteMenu removes SC_CLOSE from this window's system menu. It is reported
    // through Info and has no other effect.
    bool closeItemRemoved = false;
};

// A system menu is no more than a handle tied to its window. GetSystemMenu creates it and
// DeleteMenu reads the window back from it.
struct HMENU__ {
    HWND window;
};

namespace minwin {

namespace {

// The meeting point between a thread blocked in SendMessageW and the thread that serves the
// message. done and result are written under m and announced on cv. Both sides hold it by shared
// pointer, so it stays valid until the later of them lets go.
struct SentCall {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    LRESULT result = 0;
};

struct Msg {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<SentCall> sent; // null for posted messages
};

// One queue per thread, made on demand by queueFor. Posted and sent messages share it in arrival
// order. cv wakes a modal loop, and EndDialog and wakeAll notify it too.
struct ThreadQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Msg> messages;
};

// The single recursive lock over windows, script, records and clock-side state. It is recursive
// because code holding it calls helpers that lock it again, for example perform calling fail,
// which calls RecordFailure. The functions here release it before locking any queue's mutex.
std::recursive_mutex g_win; // windows, script, records
// The set of windows that currently exist. A pointer missing from it is treated as gone, and
// destroyDialog erases entries before deleting them, so a check against this set under g_win comes
// before any dereference.
std::set<HWND__ *> g_live;
// Host windows end with the process; dialogs end with their modal loop.
struct HostWindows {
    std::vector<std::unique_ptr<HWND__>> windows;
    ~HostWindows()
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        for (const auto &w : windows)
            g_live.erase(w.get());
    }
};
HostWindows g_hostWindows; // under g_win
// Queues are keyed by thread id. No code here removes an entry.
std::map<std::thread::id, std::shared_ptr<ThreadQueue>> g_queues;
// Scripted actions, in order. Only the front is ever consumed: a Box action by MessageBoxExW, and
// any other action by the modal loop of the dialog whose template id matches.
std::deque<Action> g_script;
std::vector<MessageBoxRecord> g_boxes;
std::function<void(const MessageBoxRecord &)> g_boxObserver;
std::vector<std::string> g_failures;
// Where a script's "dump" goes; the host decides (no output by default).
std::function<void(const std::string &)> g_dumpSink;
// The idle limit, in real milliseconds, before a modal loop gives up on its dialog.
std::atomic<int> g_idleTimeoutMs{20000};
// The virtual clock. It moves only in fireNextTimer, jumping forward to the due time of the timer
// it fires, and never with real time.
std::atomic<uint64_t> g_virtualNow{0};
// The screen DPI returned by GetDeviceCaps. The address of this variable also serves as the HDC
// that GetDC hands out for a null window.
std::atomic<int> g_dpi{96};
std::vector<PaintRecord> g_paint;
// One focus for the whole process, not one per thread.
HWND g_focus = nullptr;

// Creates the queue on first use. Doing it under g_win means two threads asking for the same id
// get the same queue.
std::shared_ptr<ThreadQueue> queueFor(std::thread::id thread)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    auto &q = g_queues[thread];
    if (!q)
        q = std::make_shared<ThreadQueue>();
    return q;
}

// Takes a snapshot of the queues so the caller can lock each one with g_win released.
std::vector<std::shared_ptr<ThreadQueue>> allQueues()
{
    std::vector<std::shared_ptr<ThreadQueue>> queues;
    std::lock_guard<std::recursive_mutex> lock(g_win);
    for (auto &q : g_queues)
        queues.push_back(q.second);
    return queues;
}

// Used after a script push so that every waiting modal loop looks at the script again instead of
// sleeping out its wait. The notify happens under each queue's mutex, which orders it against a
// loop that is between its emptiness check and its wait.
void wakeAll()
{
    for (auto &q : allQueues()) {
        std::lock_guard<std::mutex> lock(q->m);
        q->cv.notify_all();
    }
}

bool live(HWND w)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return w && g_live.count(w);
}

bool isDialog(const HWND__ *w)
{
    return w->cls == "DIALOG";
}

// Walks parent links upward. A control yields its dialog, a dialog yields itself, and a host
// window yields null. The caller holds g_win.
HWND__ *dialogOf(HWND__ *w)
{
    while (w && !isDialog(w))
        w = w->parent;
    return w;
}

// Returns the first child with the id, so a duplicate id hides the later controls. The caller
// holds g_win.
HWND__ *child(HWND__ *dialog, int id)
{
    for (HWND__ *c : dialog->children) {
        if (c->id == id)
            return c;
    }
    return nullptr;
}

// Quotes text for one-line dumps and paint records, escaping CR, LF, quote and backslash. Other
// UTF-8 bytes pass through as they are, so a line break inside a title prints as a backslash and
// n.
std::string describe(const std::u16string &text)
{
    std::string out = "\"";
    for (char c : ToUtf8(text)) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Copies at most bufferMax-1 units and then a terminator. For example, "hello" into a bufferMax of
// 4 gives "hel" with copied 3. A null buffer or a size of zero or less writes nothing and reports
// 0.
void copyText(const std::u16string &text, LPWSTR buffer, int bufferMax, int *copied)
{
    *copied = 0;
    if (!buffer || bufferMax <= 0)
        return;
    const int n = int(std::min<size_t>(text.size(), size_t(bufferMax - 1)));
    std::copy(text.begin(), text.begin() + n, buffer);
    buffer[n] = 0;
    *copied = n;
}

// A notification a control owes its dialog, sent once the lock is released.
struct Notify {
    HWND dialog;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

LRESULT dispatch(HWND w, UINT message, WPARAM wParam, LPARAM lParam);

// Called with g_win released, because SendMessageW may block until the dialog's own thread runs
// its procedure, and that procedure needs g_win.
void deliverNotes(const std::vector<Notify> &notes)
{
    for (const Notify &n : notes)
        SendMessageW(n.dialog, n.message, n.wParam, n.lParam);
}

// Only an EDIT with a parent queues EN_CHANGE, with the control as lParam. Every other class
// changes its text without notifying anyone.
void setText(HWND__ *w, const std::u16string &text, std::vector<Notify> *notes)
{
    w->text = text;
    if (w->cls == "EDIT" && w->parent)
        notes->push_back({w->parent, WM_COMMAND, MAKEWPARAM(w->id, EN_CHANGE), LPARAM(w)});
}

// Clamps into the range whichever way round it was given. For example, lo 10, hi 0 and a requested
// position of 15 clamp to 10. After that, the buddy's text follows the position.
void setUpDownPos(HWND__ *w, int pos, std::vector<Notify> *notes)
{
    w->pos = std::max(std::min(w->lo, w->hi), std::min(std::max(w->lo, w->hi), pos));
    if (w->setBuddyInt && w->parent) {
        if (HWND__ *b = child(w->parent, w->buddy))
            setText(b, FromUtf8(std::to_string(w->pos)), notes);
    }
}

// Built-in list-view behaviour, called with g_win held. Indexes are checked against the row count
// taken on entry.
LRESULT listViewMessage(HWND__ *w, UINT message, WPARAM wParam, LPARAM lParam)
{
    const int count = int(w->rows.size());
    // The cast to int turns WPARAM(-1) into -1, which is rejected as an index.
    auto valid = [&](WPARAM i) { return int(i) >= 0 && int(i) < count; };
    switch (message) {
    case LVM_GETITEMCOUNT:
        return count;
    case LVM_DELETEALLITEMS:
        w->rows.clear();
        return TRUE;
    case LVM_DELETEITEM:
        if (!valid(wParam))
            return FALSE;
        w->rows.erase(w->rows.begin() + long(wParam));
        return TRUE;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        const DWORD previous = w->exStyle;
        // A wParam of zero means every bit, so the whole style is replaced by lParam. For example,
        // exStyle 0x5 with wParam 0x4 and lParam 0 becomes 0x1, and the call returns 0x5.
        const DWORD mask = wParam ? DWORD(wParam) : 0xFFFFFFFFu;
        w->exStyle = (w->exStyle & ~mask) | (DWORD(lParam) & mask);
        return previous;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return w->exStyle;
    case LVM_INSERTCOLUMNW: {
        const auto *c = reinterpret_cast<const LVCOLUMNW *>(lParam);
        HWND__::Column col{(c->mask & LVCF_TEXT) ? FromWide(c->pszText) : std::u16string(),
                           (c->mask & LVCF_WIDTH) ? c->cx : 0, (c->mask & LVCF_FMT) ? c->fmt : 0};
        // A position past the end appends the column. The call returns the index where the column
        // actually landed.
        const size_t at = std::min(size_t(wParam), w->columns.size());
        w->columns.insert(w->columns.begin() + long(at), col);
        return LRESULT(at);
    }
    case LVM_INSERTITEMW: {
        const auto *item = reinterpret_cast<const LVITEMW *>(lParam);
        HWND__::Row row;
        // The new row gets one cell per column, but at least one, so cell 0 always exists for the
        // item text.
        row.cells.resize(std::max<size_t>(1, w->columns.size()));
        if (item->mask & LVIF_TEXT)
            row.cells[0] = FromWide(item->pszText);
        if (item->mask & LVIF_STATE)
            row.state = (row.state & ~item->stateMask) | (item->state & item->stateMask);
        // A negative iItem or one beyond the count appends. For example, with a count of 3, an
        // iItem of 7 inserts at 3 and returns 3.
        const int at = item->iItem < 0 || item->iItem > count ? count : item->iItem;
        w->rows.insert(w->rows.begin() + at, row);
        return at;
    }
    case LVM_SETITEMW:
    case LVM_SETITEMTEXTW: {
        const auto *item = reinterpret_cast<const LVITEMW *>(lParam);
        // LVM_SETITEMTEXTW takes the row from wParam, while LVM_SETITEMW takes it from iItem.
        const int row = message == LVM_SETITEMTEXTW ? int(wParam) : item->iItem;
        if (!valid(WPARAM(row)) || item->iSubItem < 0)
            return FALSE;
        auto &cells = w->rows[size_t(row)].cells;
        // Cells grow on demand, so a subitem beyond the number of columns is still kept.
        if (size_t(item->iSubItem) >= cells.size())
            cells.resize(size_t(item->iSubItem) + 1);
        // LVM_SETITEMW writes text only when the mask has LVIF_TEXT, and its other fields are not
        // applied. LVM_SETITEMTEXTW always writes.
        if (message == LVM_SETITEMTEXTW || (item->mask & LVIF_TEXT))
            cells[size_t(item->iSubItem)] = FromWide(item->pszText);
        return TRUE;
    }
    case LVM_GETITEMTEXTW: {
        auto *item = reinterpret_cast<LVITEMW *>(lParam);
        int copied = 0;
        // A bad row or subitem still empties the caller's buffer and returns 0.
        if (valid(wParam) && item->iSubItem >= 0) {
            const auto &cells = w->rows[wParam].cells;
            const std::u16string text = size_t(item->iSubItem) < cells.size() ? cells[size_t(item->iSubItem)]
                                                                              : std::u16string();
            copyText(text, item->pszText, item->cchTextMax, &copied);
        } else if (item->pszText && item->cchTextMax > 0) {
            item->pszText[0] = 0;
        }
        return copied;
    }
    case LVM_SETITEMSTATE: {
        const auto *item = reinterpret_cast<const LVITEMW *>(lParam);
        for (int i = 0; i < count; ++i) {
            // A wParam of -1 applies to every row. The state is merged through stateMask, so bits
            // outside the mask keep their value.
            if (int(wParam) == -1 || int(wParam) == i)
                w->rows[size_t(i)].state = (w->rows[size_t(i)].state & ~item->stateMask) | (item->state & item->stateMask);
        }
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        // lParam masks the state bits that are reported.
        return valid(wParam) ? LRESULT(w->rows[wParam].state & UINT(lParam)) : 0;
    case LVM_GETSELECTEDCOUNT:
        return std::count_if(w->rows.begin(), w->rows.end(),
                             [](const HWND__::Row &r) { return (r.state & LVIS_SELECTED) != 0; });
    case LVM_GETNEXTITEM:
        // The search starts after wParam, so -1 starts at row 0. Only the SELECTED and FOCUSED
        // flags count, and a row matches when it has all of the wanted ones; with neither flag
        // asked for, the next row matches.
        for (int i = int(wParam) + 1; i < count; ++i) {
            const UINT wanted = UINT(lParam) & (LVNI_SELECTED | LVNI_FOCUSED);
            if ((w->rows[size_t(i)].state & wanted) == wanted)
                return i;
        }
        return -1;
    }
    return 0;
}

// Built-in behaviour of controls (and the text of any window); under g_win.
LRESULT controlMessage(HWND__ *w, UINT message, WPARAM wParam, LPARAM lParam, std::vector<Notify> *notes)
{
    int copied = 0;
    // Text and check messages apply to every class, including text on dialogs. The second switch
    // handles edit selection and horizontal extent without checking the class; after that, each
    // branch handles only its own class. Anything unmatched returns 0.
    switch (message) {
    case WM_SETTEXT:
        setText(w, FromWide(reinterpret_cast<LPCWSTR>(lParam)), notes);
        return TRUE;
    case WM_GETTEXT:
        copyText(w->text, reinterpret_cast<LPWSTR>(lParam), int(wParam), &copied);
        return copied;
    case WM_GETTEXTLENGTH:
        return LRESULT(w->text.size());
    case BM_GETCHECK:
        return w->check;
    case BM_SETCHECK:
        w->check = int(wParam);
        return 0;
    }
    switch (message) {
    case EM_SETSEL:
        w->selStart = int(wParam);
        // A negative end selects up to the end of the text.
        w->selEnd = lParam < 0 ? int(w->text.size()) : int(lParam);
        return 0;
    case EM_GETSEL:
        if (wParam)
            *reinterpret_cast<DWORD *>(wParam) = DWORD(w->selStart);
        if (lParam)
            *reinterpret_cast<DWORD *>(lParam) = DWORD(w->selEnd);
        // The start goes in the low word and the end in the high word, each cut to 16 bits. The
        // DWORD pointers receive the full values.
        return MAKELONG(w->selStart, w->selEnd);
    case LB_SETHORIZONTALEXTENT:
        w->horizontalExtent = int(wParam);
        return 0;
    case LB_GETHORIZONTALEXTENT:
        return w->horizontalExtent;
    }
    if (w->cls == "LISTVIEW")
        return listViewMessage(w, message, wParam, lParam);
    const bool list = w->cls == "LISTBOX";
    const bool combo = w->cls == "COMBOBOX";
    if (list || combo) {
        // List boxes and combo boxes report errors with their own constant.
        const LRESULT err = list ? LB_ERR : CB_ERR;
        auto index = [&](WPARAM i) { return int(i) >= 0 && size_t(i) < w->items.size(); };
        switch (message) {
        case LB_ADDSTRING:
        case CB_ADDSTRING:
            w->items.push_back(FromWide(reinterpret_cast<LPCWSTR>(lParam)));
            // Strings are always appended; nothing here sorts the list. The call returns the new
            // index.
            return LRESULT(w->items.size() - 1);
        case LB_INSERTSTRING:
        case CB_INSERTSTRING: {
            // A negative wParam such as -1 appends, and an index past the end clamps to the end.
            const size_t at = int(wParam) < 0 ? w->items.size() : std::min(size_t(wParam), w->items.size());
            w->items.insert(w->items.begin() + long(at), FromWide(reinterpret_cast<LPCWSTR>(lParam)));
            return LRESULT(at);
        }
        case LB_DELETESTRING:
        case CB_DELETESTRING:
            if (!index(wParam))
                return err;
            w->items.erase(w->items.begin() + long(wParam));
            // The selection is cleared only when it falls off the end. For example, with three
            // items and cursel 2, deleting index 0 leaves a size of 2, so cursel 2 becomes -1.
            if (w->cursel >= int(w->items.size()))
                w->cursel = -1;
            return LRESULT(w->items.size());
        case LB_RESETCONTENT:
        case CB_RESETCONTENT:
            w->items.clear();
            w->cursel = -1;
            return 0;
        case LB_GETCOUNT:
        case CB_GETCOUNT:
            return LRESULT(w->items.size());
        case LB_GETCURSEL:
        case CB_GETCURSEL:
            return w->cursel;
        case LB_SETCURSEL:
        case CB_SETCURSEL:
            // An index out of range, including -1, clears the selection and returns the error
            // value. In a combo box the text follows the selection.
            w->cursel = index(wParam) ? int(wParam) : -1;
            if (combo)
                w->text = w->cursel >= 0 ? w->items[size_t(w->cursel)] : std::u16string();
            return index(wParam) ? LRESULT(wParam) : err;
        case LB_GETTEXT:
        case CB_GETLBTEXT:
            if (!index(wParam))
                return err;
            // Buffer size is the caller's promise, as in Win32 (see *_GETTEXTLEN).
            copyText(w->items[wParam], reinterpret_cast<LPWSTR>(lParam), 1 << 20, &copied);
            return copied;
        case LB_GETTEXTLEN:
        case CB_GETLBTEXTLEN:
            return index(wParam) ? LRESULT(w->items[wParam].size()) : err;
        case CB_FINDSTRINGEXACT: {
            const std::u16string wanted = FromWide(reinterpret_cast<LPCWSTR>(lParam));
            for (size_t i = 0; i < w->items.size(); ++i) {
                if (w->items[i] == wanted)
                    return LRESULT(i);
            }
            return err;
        }
        }
    }
    if (w->cls == "UPDOWN") {
        // The position is taken before the switch so that the SETPOS messages can return the old
        // value.
        const int previous = w->pos;
        switch (message) {
        case UDM_SETRANGE:
            // UDM_SETRANGE packs the maximum in the low word and the minimum in the high word.
            // Each is sign-extended through short.
            w->hi = short(LOWORD(lParam));
            w->lo = short(HIWORD(lParam));
            return 0;
        case UDM_SETRANGE32:
            w->lo = int(wParam);
            w->hi = int(lParam);
            return 0;
        case UDM_GETRANGE32:
            if (wParam)
                *reinterpret_cast<int *>(wParam) = w->lo;
            if (lParam)
                *reinterpret_cast<int *>(lParam) = w->hi;
            return 0;
        case UDM_SETPOS:
            // The 16-bit form sign-extends the low word of lParam, so 0xFFFF sets a position of
            // -1.
            setUpDownPos(w, short(LOWORD(lParam)), notes);
            return previous;
        case UDM_SETPOS32:
            setUpDownPos(w, int(lParam), notes);
            return previous;
        case UDM_GETPOS:
        case UDM_GETPOS32:
            return w->pos;
        }
    }
    return 0;
}

// Runs a dialog procedure with g_win released, so the procedure can call back into the library.
// Liveness is checked before the call, and msgResult is cleared so that a value left by an earlier
// WM_NOTIFY is not returned.
LRESULT callProc(HWND__ *dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    DLGPROC proc;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        if (!g_live.count(dialog))
            return 0;
        proc = dialog->proc;
        dialog->msgResult = 0;
    }
    const INT_PTR handled = proc ? proc(dialog, message, wParam, lParam) : FALSE;
    // An unhandled WM_CLOSE becomes an IDCANCEL click on the same dialog, passed through this
    // function again. It is skipped when the procedure destroyed the dialog meanwhile.
    if (!handled && message == WM_CLOSE && live(dialog))
        return callProc(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    // For a handled WM_NOTIFY, the result is whatever the procedure stored in DWLP_MSGRESULT.
    // perform reads that value as a refusal of UDN_DELTAPOS.
    if (message == WM_NOTIFY && handled) {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        return g_live.count(dialog) ? dialog->msgResult : 0;
    }
    return handled;
}

// Runs a message in the current thread: dialogs through their procedure,
// everything else through the built-in behaviour.
LRESULT dispatch(HWND w, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::vector<Notify> notes;
    LRESULT r = 0;
    bool viaProc = false;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        if (!g_live.count(w))
            return 0;
        // Text messages sent to a dialog bypass its procedure and act on its title, as controls
        // do.
        const bool text = message == WM_SETTEXT || message == WM_GETTEXT || message == WM_GETTEXTLENGTH;
        viaProc = isDialog(w) && !text;
        if (!viaProc)
            r = controlMessage(w, message, wParam, lParam, &notes);
    }
    if (viaProc)
        r = callProc(w, message, wParam, lParam); // without the lock
    // Notifications go out only after the lock has been released and any procedure has returned.
    deliverNotes(notes);
    return r;
}

// Serves messages sent to this thread by others; with `posted` also posted ones.
bool serveQueue(const std::shared_ptr<ThreadQueue> &q, bool posted)
{
    // With posted false, only sent messages are taken, and posted ones stay queued for the modal
    // loop. A blocked sender or a message box therefore serves sends without running posts.
    Msg m;
    {
        std::lock_guard<std::mutex> lock(q->m);
        auto it = std::find_if(q->messages.begin(), q->messages.end(),
                               [posted](const Msg &x) { return posted || x.sent; });
        if (it == q->messages.end())
            return false;
        m = *it;
        q->messages.erase(it);
    }
    // The handler runs with the queue's mutex released, so it can post or send back to this
    // thread.
    const LRESULT r = dispatch(m.window, m.message, m.wParam, m.lParam);
    // This wakes the blocked sender with the result.
    if (m.sent) {
        std::lock_guard<std::mutex> lock(m.sent->m);
        m.sent->result = r;
        m.sent->done = true;
        m.sent->cv.notify_all();
    }
    return true;
}

// Drops the queued messages addressed to destroyed windows. Senders waiting on them are marked
// done with result still 0, so they return 0 instead of waiting forever.
void releaseSentTo(const std::set<HWND__ *> &gone)
{
    for (auto &q : allQueues()) {
        std::lock_guard<std::mutex> lock(q->m);
        for (auto it = q->messages.begin(); it != q->messages.end();) {
            if (!gone.count(it->window)) {
                ++it;
                continue;
            }
            if (it->sent) {
                std::lock_guard<std::mutex> l(it->sent->m);
                it->sent->done = true;
                it->sent->cv.notify_all();
            }
            it = q->messages.erase(it);
        }
    }
}

// Looks only at the front of the script. An action for another dialog, or a Box at the front,
// keeps this dialog waiting until something else consumes it.
bool takeAction(int templateId, Action *out)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (g_script.empty() || g_script.front().kind == Action::Box || g_script.front().dialog != templateId)
        return false;
    *out = g_script.front();
    g_script.pop_front();
    return true;
}

void fail(const std::string &what)
{
    RecordFailure(what);
}

// Carries out one scripted action on a dialog. Close, Cancel and Call do not look at any control.
// Every other kind first checks that its control exists, is visible and is enabled, changes the
// state under g_win and queues notifications, then sends list and up-down notifications and
// delivers the queued ones after the lock is gone. Each problem is recorded as a failure and the
// action is dropped.
void perform(HWND__ *dialog, const Action &a)
{
    const std::string where = "dialog " + std::to_string(dialog->templateId) + ": ";
    switch (a.kind) {
    case Action::Close:
        SendMessageW(dialog, WM_CLOSE, 0, 0);
        return;
    case Action::Cancel:
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
    case Action::Call:
        if (a.call)
            a.call(dialog);
        return;
    default:
        break;
    }
    HWND__ *c;
    std::vector<Notify> notes;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        c = child(dialog, a.control);
        // The checks run in order, so the first failure found is the one reported: missing, then
        // hidden, then disabled.
        const char *problem = !c ? "no such control" : !c->visible ? "control is hidden"
                                                     : !c->enabled ? "control is disabled" : nullptr;
        if (problem) {
            fail(where + "control " + std::to_string(a.control) + ": " + problem);
            return;
        }
        switch (a.kind) {
        case Action::ListClick:
        case Action::ListDoubleClick:
        case Action::ListCheck:
        case Action::ListSelect: {
            if (c->cls != "LISTVIEW" || a.index < 0 || size_t(a.index) >= c->rows.size()) {
                fail(where + "control " + std::to_string(a.control) + ": no row " + std::to_string(a.index));
                return;
            }
            auto &row = c->rows[size_t(a.index)];
            if (a.kind == Action::ListCheck) {
                // ListCheck flips the state image between 2 and 1 and sends no notification.
                const bool checked = (row.state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
                row.state = (row.state & ~LVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(checked ? 1 : 2);
                break;
            }
            // Click and DoubleClick first clear selection and focus on every row. ListSelect adds
            // to the rows already selected.
            if (a.kind != Action::ListSelect) {
                for (auto &r : c->rows)
                    r.state &= ~UINT(LVIS_SELECTED | LVIS_FOCUSED);
            }
            row.state |= LVIS_SELECTED | LVIS_FOCUSED;
            break;
        }
        case Action::Click:
            // A static with SS_NOTIFY gets STN_CLICKED and nothing else.
            if (c->cls == "STATIC" && (c->style & SS_NOTIFY)) {
                notes.push_back({dialog, WM_COMMAND, MAKEWPARAM(c->id, STN_CLICKED), LPARAM(c)});
                break;
            }
            if (c->cls == "CHECKBOX") {
                // Any state other than checked, indeterminate included, becomes checked.
                c->check = c->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            } else if (c->cls == "RADIO") {
                // Checks this radio and unchecks every other radio in the same adjacent run.
                for (HWND__ *o : dialog->children) {
                    if (o->cls == "RADIO" && o->radioGroup == c->radioGroup)
                        o->check = o == c ? BST_CHECKED : BST_UNCHECKED;
                }
            } else if (c->cls != "BUTTON") {
                fail(where + "control " + std::to_string(a.control) + ": not a button");
                return;
            }
            notes.push_back({dialog, WM_COMMAND, MAKEWPARAM(c->id, BN_CLICKED), LPARAM(c)});
            break;
        case Action::Type:
            if (c->cls != "EDIT" && c->cls != "COMBOBOX") {
                fail(where + "control " + std::to_string(a.control) + ": not an edit");
                return;
            }
            // Replaces the whole text. Only an EDIT gets EN_CHANGE; typing into a combo box
            // notifies nothing.
            setText(c, a.text, &notes);
            break;
        case Action::Select:
            if ((c->cls != "COMBOBOX" && c->cls != "LISTBOX") || a.index < 0
                || size_t(a.index) >= c->items.size()) {
                fail(where + "control " + std::to_string(a.control) + ": no item " + std::to_string(a.index));
                return;
            }
            // Selecting sets the selection, and for a combo box its text, then queues the matching
            // SELCHANGE.
            c->cursel = a.index;
            if (c->cls == "COMBOBOX")
                c->text = c->items[size_t(a.index)];
            notes.push_back({dialog, WM_COMMAND,
                             MAKEWPARAM(c->id, c->cls == "COMBOBOX" ? CBN_SELCHANGE : LBN_SELCHANGE), LPARAM(c)});
            break;
        case Action::Spin:
            if (c->cls != "UPDOWN") {
                fail(where + "control " + std::to_string(a.control) + ": not an up-down");
                return;
            }
            // Spin only validates the control here. The position moves after UDN_DELTAPOS below.
            break;
        default:
            return;
        }
    }
    // The notify structure can live on the stack because SendMessageW blocks until the procedure
    // has handled it.
    if (a.kind == Action::ListClick || a.kind == Action::ListDoubleClick || a.kind == Action::ListSelect) {
        NMITEMACTIVATE n{};
        n.hdr.hwndFrom = c;
        n.hdr.idFrom = UINT_PTR(c->id);
        // ListSelect also reports NM_CLICK.
        n.hdr.code = a.kind == Action::ListDoubleClick ? NM_DBLCLK : NM_CLICK;
        n.iItem = a.index;
        SendMessageW(dialog, WM_NOTIFY, WPARAM(c->id), LPARAM(&n));
    }
    if (a.kind == Action::Spin) {
        NMUPDOWN n{};
        n.hdr.hwndFrom = c;
        n.hdr.idFrom = UINT_PTR(c->id);
        n.hdr.code = UDN_DELTAPOS;
        {
            std::lock_guard<std::recursive_mutex> lock(g_win);
            n.iPos = c->pos;
        }
        // For Spin, the action's index holds the delta. The procedure sees the structure by
        // pointer and may change iPos or iDelta before the sum is applied. For example, pos 5 with
        // spin 3 becomes 8, clamped to the range.
        n.iDelta = a.index;
        const LRESULT refused = SendMessageW(dialog, WM_NOTIFY, WPARAM(c->id), LPARAM(&n));
        // A nonzero value means the procedure handled the notification and set a nonzero
        // DWLP_MSGRESULT.
        if (!refused) {
            std::lock_guard<std::recursive_mutex> lock(g_win);
            // The control may have been destroyed during the send.
            if (g_live.count(c))
                setUpDownPos(c, n.iPos + n.iDelta, &notes);
        }
    }
    deliverNotes(notes);
}

// The next timer of this thread's windows, if any: fires it on the virtual clock.
bool fireNextTimer(std::thread::id thread)
{
    HWND window = nullptr;
    UINT_PTR id = 0;
    TIMERPROC proc = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        Timer *next = nullptr;
        for (HWND__ *w : g_live) {
            if (w->thread != thread)
                continue;
            for (Timer &t : w->timers) {
                if (!next || t.due < next->due) {
                    next = &t;
                    window = w;
                }
            }
        }
        if (!next)
            return false;
        // The clock only moves forward. An overdue timer fires at the present time.
        if (next->due > g_virtualNow)
            g_virtualNow = next->due;
        // The timer is rescheduled before it is called, so a KillTimer or SetTimer inside the
        // handler takes effect. A period of 0 counts as 1, so a timer cannot fire again at the
        // same instant. For example, now 600 with a period of 100 gives 700.
        next->due = g_virtualNow + std::max<UINT>(next->period, 1);
        id = next->id;
        proc = next->proc;
    }
    // A TIMERPROC receives the virtual time cut to a DWORD. Without one, WM_TIMER is sent to the
    // window.
    if (proc)
        proc(window, WM_TIMER, id, DWORD(g_virtualNow.load()));
    else
        SendMessageW(window, WM_TIMER, id, 0);
    return true;
}

bool hasTimers(std::thread::id thread)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    for (HWND__ *w : g_live) {
        if (w->thread == thread && !w->timers.empty())
            return true;
    }
    return false;
}

// Each pass does at most one thing, in priority order: a queued message, a pending paint, a
// scripted action, then a short wait and a timer. Only messages and actions count as activity.
void runModal(HWND__ *dialog)
{
    const auto q = queueFor(std::this_thread::get_id());
    auto lastActivity = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(g_win);
            // EndDialog may come from any thread. Checking here first means nothing more is served
            // once the dialog has ended.
            if (dialog->ended)
                return;
        }
        if (serveQueue(q, true)) {
            lastActivity = std::chrono::steady_clock::now();
            continue;
        }
        bool paint = false;
        {
            std::lock_guard<std::recursive_mutex> lock(g_win);
            paint = dialog->needsPaint;
            dialog->needsPaint = false;
        }
        // Painting does not reset the idle counter.
        if (paint) {
            callProc(dialog, WM_PAINT, 0, 0);
            continue;
        }
        Action a;
        if (takeAction(dialog->templateId, &a)) {
            perform(dialog, a);
            lastActivity = std::chrono::steady_clock::now();
            continue;
        }
        const bool timers = hasTimers(std::this_thread::get_id());
        {
            std::unique_lock<std::mutex> lock(q->m);
            // The wait is 1 ms while timers exist, so virtual time runs fast, and 20 ms otherwise.
            // A post, a send, EndDialog or PushAction cuts the wait short.
            if (q->messages.empty())
                q->cv.wait_for(lock, std::chrono::milliseconds(timers ? 1 : 20));
            // A message arrived, so the loop goes round to serve it before any timer fires.
            if (!q->messages.empty())
                continue;
        }
        // A timer firing does not count as activity, so a dialog that only ticks timers still
        // reaches the idle limit.
        if (timers)
            fireNextTimer(std::this_thread::get_id());
        const auto idle = std::chrono::steady_clock::now() - lastActivity;
        // After the limit, the loop records a failure and ends the dialog with -1. The next pass
        // sees ended and returns.
        if (idle > std::chrono::milliseconds(g_idleTimeoutMs.load())) {
            fail("dialog " + std::to_string(dialog->templateId) + ": idle with an empty script");
            EndDialog(dialog, -1);
        }
    }
}

// Builds the dialog and its controls from the template, for the calling thread. They are added to
// g_live only once they are fully built.
HWND__ *createDialog(const DialogTemplate &t, HWND owner)
{
    auto *d = new HWND__;
    d->cls = "DIALOG";
    d->id = t.id;
    d->templateId = t.id;
    d->text = t.title;
    d->owner = owner;
    d->width = t.width;
    d->height = t.height;
    d->thread = std::this_thread::get_id();
    int group = 0;
    bool inRadios = false;
    for (const ControlTemplate &ct : t.controls) {
        auto *c = new HWND__;
        c->id = ct.id;
        c->cls = ct.cls;
        c->text = ct.text;
        c->parent = d;
        c->enabled = !ct.disabled;
        c->visible = !ct.hidden;
        c->check = ct.checked ? BST_CHECKED : BST_UNCHECKED;
        c->buddy = ct.buddy;
        c->setBuddyInt = ct.setBuddyInt;
        c->x = ct.x;
        c->y = ct.y;
        c->width = ct.width;
        c->height = ct.height;
        // Controls carry the dialog's thread. SendMessageW still serves them in the caller's
        // thread, but PostMessageW routes by dialog, and timers select windows by this field.
        c->thread = d->thread;
        // Radios next to each other in the template form one group.
        if (ct.cls == "RADIO") {
            // For example, radio, radio, edit, radio gives groups 1, 1, none and 2.
            if (!inRadios)
                ++group;
            c->radioGroup = group;
            inRadios = true;
        } else {
            inRadios = false;
        }
        d->children.push_back(c);
    }
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_live.insert(d);
    for (HWND__ *c : d->children)
        g_live.insert(c);
    return d;
}

// The windows leave g_live first, so concurrent calls already treat them as gone. Then pending
// sends to them are released, and only then are they freed.
void destroyDialog(HWND__ *d)
{
    std::set<HWND__ *> gone;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        gone.insert(d);
        for (HWND__ *c : d->children)
            gone.insert(c);
        for (HWND__ *w : gone)
            g_live.erase(w);
    }
    releaseSentTo(gone);
    for (HWND__ *w : gone)
        delete w;
}

// The answer to an unscripted box: IDYES for the yes/no types and IDOK for all others, so
// MB_OKCANCEL gives IDOK.
int defaultAnswer(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDYES;
    default: return IDOK;
    }
}

// The text must start with a quote and ends at the first unescaped quote; anything after it is
// ignored. \n, \r and \t become control characters, and any other escaped character stands for
// itself, so "a\"b" gives a"b. Without a closing quote the result is false.
bool parseQuoted(const std::string &s, std::u16string *out)
{
    if (s.empty() || s.front() != '"')
        return false;
    std::string bytes;
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            *out = FromUtf8(bytes);
            return true;
        }
        if (c == '\\' && i + 1 < s.size()) {
            const char e = s[++i];
            bytes += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
            bytes += c;
        }
    }
    return false;
}

} // namespace

void RecordFailure(const std::string &what)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_failures.push_back(what);
}

// A top-level window with no parent or procedure. It belongs to the calling thread and lasts until
// the process exits.
HWND CreateHostWindow(const std::u16string &title)
{
    auto w = std::make_unique<HWND__>();
    w->cls = "HOST";
    w->text = title;
    w->thread = std::this_thread::get_id();
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_live.insert(w.get());
    g_hostWindows.windows.push_back(std::move(w));
    return g_hostWindows.windows.back().get();
}

// Works for a control through its dialog. A host window or a dead handle gives 0.
int DialogTemplateId(HWND window)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return 0;
    HWND__ *d = dialogOf(window);
    return d ? d->templateId : 0;
}

// Prints one header line for the dialog, then one line per child with id, class, quoted text and
// any state flags.
std::string Dump(HWND dialog)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(dialog))
        return "(no window)\n";
    std::ostringstream out;
    out << "dialog " << dialog->templateId << " " << describe(dialog->text) << "\n";
    for (HWND__ *c : dialog->children) {
        out << "  " << c->id << " " << c->cls << " " << describe(c->text);
        if (!c->enabled)
            out << " disabled";
        if (!c->visible)
            out << " hidden";
        if ((c->cls == "CHECKBOX" || c->cls == "RADIO") && c->check == BST_CHECKED)
            out << " checked";
        if (c->cls == "LISTBOX" || c->cls == "COMBOBOX") {
            out << " items=[";
            for (size_t i = 0; i < c->items.size(); ++i)
                out << (i ? "," : "") << describe(c->items[i]);
            out << "] sel=" << c->cursel;
        }
        if (c->cls == "UPDOWN")
            out << " range=" << c->lo << ".." << c->hi << " pos=" << c->pos;
        out << "\n";
    }
    return out.str();
}

// Appends to the script, then wakes every thread's loop so the one waiting for this dialog acts at
// once.
void PushAction(const Action &action)
{
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        g_script.push_back(action);
    }
    wakeAll();
}

// Parses the whole text before queuing anything. Lines read "box yes", "12 click 1001", "12 select
// 1002 3", "12 spin 1003 -1" or "12 type 1004 "text"". On the first bad line, error is set, false
// is returned and nothing is queued.
bool LoadScript(const std::string &text, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    std::vector<Action> parsed;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Strips the CR left by CRLF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string first, verb;
        // Blank lines and lines whose first word starts with # are skipped.
        if (!(words >> first) || first[0] == '#')
            continue;
        Action a;
        auto bad = [&](const std::string &why) {
            if (error)
                *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        if (first == "box") {
            std::string answer;
            words >> answer;
            a.kind = Action::Box;
            // An unknown answer maps to 0, which the check below rejects.
            a.index = answer == "ok" ? IDOK : answer == "cancel" ? IDCANCEL : answer == "yes" ? IDYES
                    : answer == "no" ? IDNO : 0;
            if (!a.index)
                return bad("box ok|cancel|yes|no expected");
            parsed.push_back(a);
            continue;
        }
        // A first word that is not a number gives 0 from atoi, which the check below rejects.
        a.dialog = std::atoi(first.c_str());
        if (!(words >> verb) || a.dialog <= 0)
            return bad("<dialog> <action> expected");
        if (verb == "close" || verb == "cancel") {
            a.kind = verb == "close" ? Action::Close : Action::Cancel;
        } else if (verb == "dump") {
            a.kind = Action::Call;
            // The sink is copied under the lock and called outside it, from the modal loop of the
            // dialog being dumped.
            a.call = [](HWND d) {
                std::function<void(const std::string &)> sink;
                {
                    std::lock_guard<std::recursive_mutex> lock(g_win);
                    sink = g_dumpSink;
                }
                if (sink)
                    sink(Dump(d));
            };
        } else {
            // Every other verb needs a control id. Extra words after the expected ones are
            // ignored.
            if (!(words >> a.control))
                return bad("control id expected");
            if (verb == "click") {
                a.kind = Action::Click;
            } else if (verb == "select" || verb == "spin") {
                a.kind = verb == "select" ? Action::Select : Action::Spin;
                if (!(words >> a.index))
                    return bad("number expected");
            } else if (verb == "type") {
                a.kind = Action::Type;
                std::string rest;
                std::getline(words, rest);
                // Leading spaces are stripped so the quote can follow the id after any number of
                // spaces.
                rest.erase(0, rest.find_first_not_of(' '));
                if (!parseQuoted(rest, &a.text))
                    return bad("quoted text expected");
            } else {
                return bad("unknown action " + verb);
            }
        }
        parsed.push_back(a);
    }
    for (const Action &a : parsed)
        PushAction(a);
    return true;
}

void SetDumpSink(std::function<void(const std::string &)> sink)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_dumpSink = std::move(sink);
}

void ClearScript()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_script.clear();
}

size_t PendingActions()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_script.size();
}

// Every loop picks up the new limit at its next idle check.
void SetIdleTimeout(int ms)
{
    g_idleTimeoutMs = ms;
}

uint64_t VirtualTime()
{
    return g_virtualNow.load();
}

std::vector<MessageBoxRecord> MessageBoxes()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_boxes;
}

void ClearMessageBoxes()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_boxes.clear();
}

void SetMessageBoxObserver(std::function<void(const MessageBoxRecord &)> observer)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_boxObserver = std::move(observer);
}

std::vector<std::string> Failures()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_failures;
}

void ClearFailures()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_failures.clear();
}

} // namespace minwin

using namespace minwin;

// A string template name is looked up as id -1. The sequence is: create the dialog, attach the
// procedure, mark it for painting, send WM_INITDIALOG with param in lParam, run the loop, send
// WM_DESTROY, read the result, then free everything.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM param)
{
    const ResourceFile *res = ModuleResources(instance);
    const int id = IS_INTRESOURCE(templateName) ? int(ULONG_PTR(templateName)) : -1;
    if (!res || !res->dialogs.count(id)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        RecordFailure("dialog " + std::to_string(id) + ": no template");
        return -1;
    }
    HWND__ *d = createDialog(res->dialogs.at(id), owner);
    d->proc = proc;
    d->needsPaint = true;
    // The return value of WM_INITDIALOG is ignored, and no focus is set.
    callProc(d, WM_INITDIALOG, 0, param);
    runModal(d);
    // WM_DESTROY comes while the controls still exist, so the procedure can read them one last
    // time.
    callProc(d, WM_DESTROY, 0, 0);
    INT_PTR result;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        result = d->result;
    }
    destroyDialog(d);
    return result;
}

// Only marks the dialog as ended; its loop stops at the next check, and this can be called from
// any thread. Indexing g_queues may leave an empty entry when the queue does not exist yet, which
// queueFor fills later.
BOOL EndDialog(HWND dialog, INT_PTR result)
{
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        if (!g_live.count(dialog) || !isDialog(dialog))
            return FALSE;
        dialog->ended = true;
        dialog->result = result;
        q = g_queues[dialog->thread];
    }
    if (q) {
        std::lock_guard<std::mutex> lock(q->m);
        q->cv.notify_all();
    }
    return TRUE;
}

// A dead dialog or an unknown id gives null.
HWND GetDlgItem(HWND dialog, int id)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_live.count(dialog) ? child(dialog, id) : nullptr;
}

// A dead handle gives 0. Dialogs report their template id, which createDialog copies into id.
int GetDlgCtrlID(HWND window)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_live.count(window) ? window->id : 0;
}

// A dialog reports its owner because it has no parent.
HWND GetParent(HWND window)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return nullptr;
    return window->parent ? window->parent : window->owner;
}

BOOL IsWindow(HWND window)
{
    return live(window) ? TRUE : FALSE;
}

// Succeeds exactly when WM_SETTEXT returns nonzero, which the built-in behaviour does for any live
// window.
BOOL SetWindowTextW(HWND window, LPCWSTR text)
{
    return SendMessageW(window, WM_SETTEXT, 0, LPARAM(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int bufferMax)
{
    return int(SendMessageW(window, WM_GETTEXT, WPARAM(bufferMax), LPARAM(buffer)));
}

int GetWindowTextLengthW(HWND window)
{
    return int(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextW(c, text) : FALSE;
}

// When the control is missing, the caller's buffer is still emptied.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int bufferMax)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        if (buffer && bufferMax > 0)
            buffer[0] = 0;
        return 0;
    }
    return UINT(GetWindowTextW(c, buffer, bufferMax));
}

// Messages for controls and host windows run at once in the caller's thread, and dialog messages
// run in the dialog's thread. Across threads, the message goes into the target queue with a
// SentCall, and the caller checks every 5 ms while serving sends aimed at itself. That way two
// threads sending to each other both make progress.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::thread::id owner;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        if (!g_live.count(window))
            return 0;
        owner = window->thread;
        if (!isDialog(window))
            owner = std::this_thread::get_id(); // control state is served in any thread
    }
    if (owner == std::this_thread::get_id())
        return dispatch(window, message, wParam, lParam);
    auto call = std::make_shared<SentCall>();
    const auto target = queueFor(owner);
    {
        std::lock_guard<std::mutex> lock(target->m);
        target->messages.push_back(Msg{window, message, wParam, lParam, call});
        target->cv.notify_all();
    }
    // Blocks until handled, serving what other threads send to this one.
    const auto mine = queueFor(std::this_thread::get_id());
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(call->m);
            // The predicate is read under call->m. releaseSentTo may complete the call with result
            // 0.
            if (call->cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return call->done; }))
                return call->result;
        }
        // Only sends are served here. Posted messages wait for this thread's modal loop.
        while (serveQueue(mine, false)) {
        }
    }
}

// An unknown control id gives 0 without sending anything.
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageW(c, message, wParam, lParam) : 0;
}

// A post never runs immediately. A control's post goes to its dialog's thread and a host window's
// to its creating thread, where runModal picks it up.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::thread::id owner;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        if (!g_live.count(window))
            return FALSE;
        HWND__ *d = dialogOf(window);
        owner = d ? d->thread : window->thread;
    }
    const auto q = queueFor(owner);
    std::lock_guard<std::mutex> lock(q->m);
    q->messages.push_back(Msg{window, message, wParam, lParam, nullptr});
    q->cv.notify_all();
    return TRUE;
}

// Only sets the state. Other radios are not touched and no notification is sent.
BOOL CheckDlgButton(HWND dialog, int id, UINT check)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c)
        return FALSE;
    SendMessageW(c, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? UINT(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

// Works on the inclusive id range, whatever the class, under the lock and without notifications.
// For example, first 10, last 12 and check 11 leave 11 checked and 10 and 12 unchecked.
BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(dialog))
        return FALSE;
    for (HWND__ *c : dialog->children) {
        if (c->id >= firstId && c->id <= lastId)
            c->check = c->id == checkId ? BST_CHECKED : BST_UNCHECKED;
    }
    return TRUE;
}

// Returns TRUE when the window was disabled before the call.
BOOL EnableWindow(HWND window, BOOL enable)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return FALSE;
    const bool wasDisabled = !window->enabled;
    window->enabled = enable != FALSE;
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_live.count(window) && window->enabled ? TRUE : FALSE;
}

// Every command except SW_HIDE shows the window. The call returns the previous visibility.
BOOL ShowWindow(HWND window, int command)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return FALSE;
    const bool wasVisible = window->visible;
    window->visible = command != SW_HIDE;
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_live.count(window) && window->visible ? TRUE : FALSE;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return 0;
    // There are three slots only. DWLP_MSGRESULT and GWL_STYLE have their own, and every other
    // index shares userData.
    LONG_PTR &slot = index == DWLP_MSGRESULT ? window->msgResult : index == GWL_STYLE ? window->style : window->userData;
    const LONG_PTR previous = slot;
    slot = value;
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return 0;
    return index == DWLP_MSGRESULT ? window->msgResult : index == GWL_STYLE ? window->style : window->userData;
}

// A timer with the same id replaces the old one, so calling SetTimer with id 7 twice leaves one
// timer. An id of 0 is stored as 0 but reported as 1.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return 0;
    auto &timers = window->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [id](const Timer &t) { return t.id == id; }),
                 timers.end());
    // The first firing is counted from the current virtual time.
    timers.push_back(Timer{id, elapseMs, g_virtualNow + elapseMs, proc});
    return id ? id : 1;
}

// Returns TRUE only when a timer with that id was removed.
BOOL KillTimer(HWND window, UINT_PTR id)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return FALSE;
    auto &timers = window->timers;
    const size_t before = timers.size();
    timers.erase(std::remove_if(timers.begin(), timers.end(), [id](const Timer &t) { return t.id == id; }),
                 timers.end());
    return timers.size() != before ? TRUE : FALSE;
}

// Shows nothing. The answer comes from a Box action at the front of the script, or otherwise from
// defaultAnswer. Every box is recorded, and the observer is called outside the lock.
int MessageBoxExW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD language)
{
    MessageBoxRecord r;
    std::function<void(const MessageBoxRecord &)> observer;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        r.owner = owner;
        // The template id of the owner's dialog, or 0 for a dead owner or a host window.
        r.ownerDialog = g_live.count(owner) && dialogOf(owner) ? dialogOf(owner)->templateId : 0;
        r.text = FromWide(text);
        r.caption = FromWide(caption);
        r.type = type;
        r.language = language;
        r.thread = std::this_thread::get_id();
        if (!g_script.empty() && g_script.front().kind == Action::Box) {
            r.answer = g_script.front().index;
            r.scripted = true;
            g_script.pop_front();
        } else {
            r.answer = defaultAnswer(type);
        }
        g_boxes.push_back(r);
        observer = g_boxObserver;
    }
    if (observer)
        observer(r);
    // A box runs a loop of its own: messages sent to this thread meanwhile are served.
    while (serveQueue(queueFor(std::this_thread::get_id()), false)) {
    }
    return r.answer;
}

// Works on a snapshot, so the callback can call back into the library. A FALSE from the callback
// stops the walk, and the call still returns TRUE.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam)
{
    std::vector<HWND> children;
    {
        std::lock_guard<std::recursive_mutex> lock(g_win);
        if (!g_live.count(parent) || !proc)
            return FALSE;
        children.assign(parent->children.begin(), parent->children.end());
    }
    for (HWND c : children) {
        if (!proc(c, lParam))
            break;
    }
    return TRUE;
}

// --- Focus, positions, menus, screen ------------------------------------------

HWND SetFocus(HWND window)
{
    // A dead window leaves the focus as it was, but the call still returns the previous focus.
    std::lock_guard<std::recursive_mutex> lock(g_win);
    const HWND previous = g_focus;
    if (g_live.count(window))
        g_focus = window;
    return previous;
}

HWND GetFocus()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    // A focus window that has been destroyed reads as null.
    return g_live.count(g_focus) ? g_focus : nullptr;
}

// Only SWP_NOMOVE and SWP_NOSIZE are honoured. The insert-after window and z-order are ignored.
BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return FALSE;
    if (!(flags & SWP_NOMOVE)) {
        window->x = x;
        window->y = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        window->width = cx;
        window->height = cy;
    }
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL)
{
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER);
}

// The rectangle comes from the stored position and size, so x 10 with width 50 gives left 10 and
// right 60.
BOOL GetWindowRect(HWND window, RECT *rect)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window) || !rect)
        return FALSE;
    *rect = RECT{window->x, window->y, window->x + window->width, window->y + window->height};
    return TRUE;
}

HMENU GetSystemMenu(HWND window, BOOL)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return nullptr;
    // One menu per window handle, made on first request and handed out again after that.
    static std::map<HWND, std::unique_ptr<HMENU__>> menus;
    auto &m = menus[window];
    if (!m)
        m.reset(new HMENU__{window});
    return m.get();
}

// Only removing SC_CLOSE by command succeeds. Any other request returns FALSE.
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!menu || !g_live.count(menu->window) || flags != MF_BYCOMMAND || position != SC_CLOSE)
        return FALSE;
    menu->window->closeItemRemoved = true;
    return TRUE;
}

// Only SPI_GETWORKAREA is answered, always with the same fixed rectangle.
BOOL SystemParametersInfoW(UINT action, UINT, PVOID value, UINT)
{
    if (action != SPI_GETWORKAREA || !value)
        return FALSE;
    *static_cast<RECT *>(value) = RECT{0, 0, 1920, 1040};
    return TRUE;
}

// The DC is the window pointer itself, or the address of g_dpi for a null window. Such a DC is not
// in t_paintDCs, so the colour and drawing calls reject it.
HDC GetDC(HWND window)
{
    return reinterpret_cast<HDC>(window ? window : reinterpret_cast<HWND>(&g_dpi));
}

int ReleaseDC(HWND, HDC)
{
    return 1;
}

// Only LOGPIXELSX is answered. Every other index gives 0.
int GetDeviceCaps(HDC, int index)
{
    return index == LOGPIXELSX ? g_dpi.load() : 0;
}

// Each UTF-16 unit below 0x80 counts 7 pixels and any other unit 14, with a fixed height of 16.
// For example, "ab" followed by one non-ASCII unit measures 28.
BOOL GetTextExtentPoint32W(HDC, LPCWSTR text, int length, SIZE *size)
{
    if (!text || !size)
        return FALSE;
    LONG cx = 0;
    for (int i = 0; i < length; ++i)
        cx += text[i] < 0x80 ? 7 : 14;
    *size = SIZE{cx, 16};
    return TRUE;
}

// Marks the dialog so its loop sends one WM_PAINT. A host window has no dialog, so it is only
// checked for liveness.
BOOL InvalidateRect(HWND window, const RECT *, BOOL)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window))
        return FALSE;
    HWND__ *d = dialogOf(window);
    if (d)
        d->needsPaint = true;
    return TRUE;
}

// --- Painting ------------------------------------------------------------------------

namespace {

// The colours of one paint in progress. dialog is null when a host window is painted. Text starts
// black on a white background.
struct PaintDC {
    HWND__ *dialog;
    COLORREF text = 0;
    COLORREF back = 0xFFFFFF;
};
// Paint DCs are visible only in the thread that called BeginPaint.
thread_local std::map<HDC, PaintDC> t_paintDCs;

// COLORREF keeps red in the low byte, so 0x0000FF prints as #ff0000.
std::string colour(COLORREF c)
{
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", unsigned(c & 0xFF), unsigned((c >> 8) & 0xFF),
                  unsigned((c >> 16) & 0xFF));
    return out;
}

} // namespace

HDC BeginPaint(HWND window, PAINTSTRUCT *paint)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(window) || !paint)
        return nullptr;
    // The DC is the window pointer, so painting the same window again in this thread resets the
    // entry to default colours.
    HDC dc = reinterpret_cast<HDC>(window);
    t_paintDCs[dc] = PaintDC{dialogOf(window)};
    paint->hdc = dc;
    paint->fErase = FALSE;
    paint->rcPaint = RECT{0, 0, window->width, window->height};
    return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT *paint)
{
    // Forgets the DC together with its colours.
    if (paint)
        t_paintDCs.erase(paint->hdc);
    return window ? TRUE : FALSE;
}

// Returns the previous colour. An unknown DC gives 0xFFFFFFFF, which is CLR_INVALID.
COLORREF SetTextColor(HDC dc, COLORREF color)
{
    auto it = t_paintDCs.find(dc);
    if (it == t_paintDCs.end())
        return 0xFFFFFFFF;
    std::swap(it->second.text, color);
    return color;
}

COLORREF SetBkColor(HDC dc, COLORREF color)
{
    auto it = t_paintDCs.find(dc);
    if (it == t_paintDCs.end())
        return 0xFFFFFFFF;
    std::swap(it->second.back, color);
    return color;
}

// Records a paint line instead of drawing. The line holds the control id, quoted text, font face,
// height, weight, then the text colour "on" the background colour, tagged with the dialog's
// template id.
BOOL DrawControlTextW(HDC dc, HWND control, LPCWSTR fontFace, int fontHeight, int weight)
{
    auto it = t_paintDCs.find(dc);
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (it == t_paintDCs.end() || !g_live.count(control))
        return FALSE;
    g_paint.push_back(PaintRecord{it->second.dialog ? it->second.dialog->templateId : 0,
                                  "text " + std::to_string(control->id) + " " + describe(control->text) + " "
                                      + ToUtf8(FromWide(fontFace)) + " " + std::to_string(fontHeight) + " "
                                      + std::to_string(weight) + " " + colour(it->second.text) + " on "
                                      + colour(it->second.back),
                                  {}});
    return TRUE;
}

// Needs at least 8 bytes starting with the first four bytes of the PNG signature. The record keeps
// a full copy of the data.
BOOL DrawPngAtControl(HDC dc, HWND control, const void *png, DWORD size)
{
    auto it = t_paintDCs.find(dc);
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (it == t_paintDCs.end() || !g_live.count(control) || !png || size < 8
        || std::memcmp(png, "\x89PNG", 4) != 0)
        return FALSE;
    const auto *bytes = static_cast<const unsigned char *>(png);
    g_paint.push_back(PaintRecord{it->second.dialog ? it->second.dialog->templateId : 0,
                                  "png " + std::to_string(control->id) + " " + std::to_string(size),
                                  std::vector<unsigned char>(bytes, bytes + size)});
    return TRUE;
}

namespace minwin {

std::vector<PaintRecord> PaintRecords()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    return g_paint;
}

void ClearPaintRecords()
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    g_paint.clear();
}

// Changes what GetDeviceCaps reports from then on.
void SetScreenDpi(int dpi)
{
    g_dpi = dpi;
}

// A snapshot taken under the lock. A dead handle gives a default WindowInfo. A row counts as
// checked when its state image is 2.
WindowInfo Info(HWND w)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    WindowInfo info;
    if (!g_live.count(w))
        return info;
    info.id = w->id;
    info.cls = w->cls;
    info.text = w->text;
    info.x = w->x;
    info.y = w->y;
    info.width = w->width;
    info.height = w->height;
    info.enabled = w->enabled;
    info.visible = w->visible;
    info.checked = w->check == BST_CHECKED;
    info.style = w->style;
    info.items = w->items;
    info.cursel = w->cursel;
    for (const auto &c : w->columns) {
        info.columns.push_back(c.text);
        info.columnWidths.push_back(c.width);
    }
    for (const auto &r : w->rows) {
        ListViewRow row;
        row.cells = r.cells;
        row.checked = (r.state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
        row.selected = (r.state & LVIS_SELECTED) != 0;
        info.rows.push_back(row);
    }
    info.closeItemRemoved = w->closeItemRemoved;
    return info;
}

// A copy of the children in template order, or empty for a dead handle.
std::vector<HWND> Children(HWND dialog)
{
    std::lock_guard<std::recursive_mutex> lock(g_win);
    if (!g_live.count(dialog))
        return {};
    return std::vector<HWND>(dialog->children.begin(), dialog->children.end());
}

} // namespace minwin
