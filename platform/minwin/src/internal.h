#pragma once

#include "minwin.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace minwin {

struct ControlTemplate {
    int id = 0;
    std::string cls; // STATIC, EDIT, BUTTON, CHECKBOX, RADIO, GROUPBOX, LISTBOX, COMBOBOX, LISTVIEW, UPDOWN, CUSTOM
    int x = 0, y = 0, width = 0, height = 0;
    std::u16string text;
    bool disabled = false;
    bool hidden = false;
    bool checked = false;
    bool setBuddyInt = false;
    int buddy = 0;
};

struct DialogTemplate {
    int id = 0;
    int width = 0, height = 0;
    std::u16string title;
    std::vector<ControlTemplate> controls;
};

struct ResourceFile {
    std::map<int, std::u16string> strings;
    std::map<int, DialogTemplate> dialogs;
};

// Parses the language resource file; false with a message on a syntax error.
bool ParseResourceFile(const std::string &text, ResourceFile *out, std::string *error);

// The module's resources, loaded on first use (null when the file is missing).
const ResourceFile *ModuleResources(HINSTANCE module);

std::u16string FromUtf8(const std::string &text);
std::string ToUtf8(const std::u16string &text);
std::u16string FromWide(LPCWSTR text); // null gives ""

void RecordFailure(const std::string &what);

} // namespace minwin
