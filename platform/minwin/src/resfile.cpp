// The language resource file: UTF-8 text, one statement a line.
//
//   # comment
//   STRING <id> "<text>"
//   DIALOG <id> <width> <height> "<title>"
//     CONTROL <id> <class> <x> <y> <width> <height> "<text>" [flags]
//   END
//
// Quoted texts take \" \\ \r \n \t and \uXXXX. Flags: DISABLED, HIDDEN,
// CHECKED, SETBUDDYINT, BUDDY=<id>.

#include "internal.h"

#include <cstdlib>
#include <sstream>

namespace minwin {

namespace {

// Holds a reference to one line and a read position. Every reader first skips spaces, tabs and CR,
// so CRLF files parse like LF ones. A Cursor must not outlive its line.
struct Cursor {
    const std::string &line;
    size_t pos = 0;

    void skipBlanks()
    {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r'))
            ++pos;
    }
    bool atEnd()
    {
        skipBlanks();
        return pos >= line.size();
    }
    // Reads up to the next blank. Returns false when nothing is left, and leaves out empty in that
    // case.
    bool word(std::string *out)
    {
        skipBlanks();
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r')
            ++pos;
        *out = line.substr(start, pos - start);
        return !out->empty();
    }
    // strtol with base 0 accepts "0x10" as 16 and "010" as 8. Any character left after the number,
    // as in "12,", makes it fail.
    bool number(int *out)
    {
        std::string w;
        if (!word(&w))
            return false;
        char *end = nullptr;
        const long v = std::strtol(w.c_str(), &end, 0);
        if (*end)
            return false;
        *out = int(v);
        return true;
    }
    bool quoted(std::u16string *out)
    {
        skipBlanks();
        if (pos >= line.size() || line[pos] != '"')
            return false;
        ++pos;
        std::string bytes;
        std::u16string text;
        auto flush = [&]() {
            text += FromUtf8(bytes);
            bytes.clear();
        };
        while (pos < line.size()) {
            const char c = line[pos++];
            if (c == '"') {
                flush();
                *out = text;
                return true;
            }
            if (c != '\\') {
                bytes += c;
                continue;
            }
            if (pos >= line.size())
                return false;
            const char e = line[pos++];
            switch (e) {
            case '"': bytes += '"'; break;
            case '\\': bytes += '\\'; break;
            case 'r': bytes += '\r'; break;
            case 'n': bytes += '\n'; break;
            case 't': bytes += '\t'; break;
            case 'u': {
                if (pos + 4 > line.size())
                    return false;
                char *end = nullptr;
                const std::string hex = line.substr(pos, 4);
                const long v = std::strtol(hex.c_str(), &end, 16);
                if (*end)
                    return false;
                pos += 4;
                flush();
                text += char16_t(v);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
};

} // namespace

// Works one line at a time and keeps the line number for messages. It stops at the first error, so
// out may already hold what came before. dialog points at the template being filled between DIALOG
// and END.
bool ParseResourceFile(const std::string &text, ResourceFile *out, std::string *error)
{
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    DialogTemplate *dialog = nullptr;
    auto fail = [&](const std::string &what) {
        if (error)
            *error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // A UTF-8 byte-order mark is removed from the first line only.
        if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        Cursor c{line};
        std::string keyword;
        // atEnd has already skipped blanks and confirmed a character remains, so reading
        // line[c.pos] here is in range. Indented # lines are comments too.
        if (c.atEnd() || (c.skipBlanks(), line[c.pos] == '#'))
            continue;
        c.word(&keyword);
        if (keyword == "STRING") {
            int id;
            std::u16string value;
            if (!c.number(&id) || !c.quoted(&value) || !c.atEnd())
                return fail("STRING <id> \"text\" expected");
            // A later STRING with the same id replaces the earlier one.
            out->strings[id] = value;
        } else if (keyword == "DIALOG") {
            DialogTemplate d;
            if (!c.number(&d.id) || !c.number(&d.width) || !c.number(&d.height) || !c.quoted(&d.title)
                || !c.atEnd())
                return fail("DIALOG <id> <width> <height> \"title\" expected");
            // A repeated DIALOG id replaces the earlier template. The pointer taken next stays
            // valid while controls are added, because inserting into a std::map does not move
            // existing elements.
            out->dialogs[d.id] = d;
            dialog = &out->dialogs[d.id];
        } else if (keyword == "CONTROL") {
            if (!dialog)
                return fail("CONTROL outside a DIALOG");
            ControlTemplate ct;
            if (!c.number(&ct.id) || !c.word(&ct.cls) || !c.number(&ct.x) || !c.number(&ct.y)
                || !c.number(&ct.width) || !c.number(&ct.height) || !c.quoted(&ct.text))
                return fail("CONTROL <id> <class> <x> <y> <w> <h> \"text\" expected");
            // The accepted classes are the ones ControlTemplate lists. An unknown class fails the
            // whole file instead of being skipped.
            static const char *const classes[] = {"STATIC", "EDIT", "BUTTON", "CHECKBOX",
                                                  "RADIO", "GROUPBOX", "LISTBOX", "COMBOBOX",
                                                  "LISTVIEW", "UPDOWN", "CUSTOM"};
            bool known = false;
            for (const char *k : classes)
                known = known || ct.cls == k;
            if (!known)
                return fail("unknown control class " + ct.cls);
            std::string flag;
            // Every word after the quoted text is a flag. BUDDY= is read with atoi, so a
            // non-numeric value gives 0.
            while (c.word(&flag)) {
                if (flag == "DISABLED")
                    ct.disabled = true;
                else if (flag == "HIDDEN")
                    ct.hidden = true;
                else if (flag == "CHECKED")
                    ct.checked = true;
                else if (flag == "SETBUDDYINT")
                    ct.setBuddyInt = true;
                else if (flag.compare(0, 6, "BUDDY=") == 0)
                    ct.buddy = std::atoi(flag.c_str() + 6);
                else
                    return fail("unknown flag " + flag);
            }
            dialog->controls.push_back(ct);
        } else if (keyword == "END") {
            if (!dialog)
                return fail("END without DIALOG");
            // A DIALOG line before END simply starts the next template. The earlier one keeps the
            // controls it already has.
            dialog = nullptr;
        } else {
            return fail("unknown statement " + keyword);
        }
    }
    // Text that ends inside a DIALOG fails, although the parsed templates stay in out.
    if (dialog)
        return fail("DIALOG without END");
    return true;
}

} // namespace minwin
