/*
 * Keeps the program's resources in one process-wide registry keyed by id, every access under one
 * mutex. Registering replaces the earlier entry for that id; find_dialog and find_menu return
 * pointers into the registry, which last until the same id is registered again. Icons are stored
 * as PNG bytes and decoded into a cached kvui_icon on first load. The rest converts dialog units
 * to pixels: base units come from the template font, and mul_div does the rounded scaling.
 */
#include "platform/ui/kvui_resource.h"

#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <map>
#include <mutex>

#include "platform/ui/kvui_kinds.h"

namespace kvui {

namespace {

// Registered at start-up, read afterwards; under lock.
struct registry {
    std::mutex lock;
    std::map<UINT, std::unique_ptr<dialog_template>> dialogs;
    std::map<UINT, std::unique_ptr<menu_template>> menus;
    std::map<UINT, std::string> strings;
    std::map<UINT, std::vector<unsigned char>> icon_data;
    std::map<UINT, std::unique_ptr<kvui_icon>> icons;  // made on first use
};

// Never destroyed, so look-ups made while other statics are being destroyed still find it.
registry& reg() {
    static registry* r = new registry;
    return *r;
}

}  // namespace

menu_item menu_item::command(UINT id, std::string text, UINT flags) {
    menu_item m;
    m.id = id;
    m.text = std::move(text);
    m.flags = flags;
    return m;
}

menu_item menu_item::separator() {
    menu_item m;
    m.flags = MF_SEPARATOR;
    return m;
}

menu_item menu_item::popup(std::string text, std::vector<menu_item> items) {
    menu_item m;
    m.text = std::move(text);
    m.flags = MF_POPUP;
    m.items = std::move(items);
    return m;
}

void add_dialog(dialog_template tpl) {
    std::lock_guard<std::mutex> g(reg().lock);
    const UINT id = tpl.id;
    // The previous template for this id is freed, so pointers from an earlier find_dialog must not
    // be kept across re-registration.
    reg().dialogs[id].reset(new dialog_template(std::move(tpl)));
}

const dialog_template* find_dialog(UINT id) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().dialogs.find(id);
    return it == reg().dialogs.end() ? nullptr : it->second.get();
}

void add_menu(menu_template menu) {
    std::lock_guard<std::mutex> g(reg().lock);
    const UINT id = menu.id;
    reg().menus[id].reset(new menu_template(std::move(menu)));
}

const menu_template* find_menu(UINT id) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().menus.find(id);
    return it == reg().menus.end() ? nullptr : it->second.get();
}

void add_string(UINT id, std::string text) {
    std::lock_guard<std::mutex> g(reg().lock);
    reg().strings[id] = std::move(text);
}

bool load_string(UINT id, std::string& text) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().strings.find(id);
    if (it == reg().strings.end()) return false;
    text = it->second;
    return true;
}

// Dropping the cached icon makes the next load_icon decode the new bytes; handles to the old icon
// then refer to a freed object.
void add_icon(UINT id, const unsigned char* png, size_t size) {
    std::lock_guard<std::mutex> g(reg().lock);
    reg().icon_data[id].assign(png, png + size);
    reg().icons.erase(id);
}

// A failed decode returns null and caches nothing, so the next call tries again.
HICON load_icon(UINT id) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().icons.find(id);
    if (it != reg().icons.end()) return it->second.get();
    auto data = reg().icon_data.find(id);
    if (data == reg().icon_data.end()) return nullptr;
    QImage image;
    if (!image.loadFromData(data->second.data(), static_cast<int>(data->second.size()), "PNG")) return nullptr;
    std::unique_ptr<kvui_icon> icon(new kvui_icon);
    icon->pixmap = QPixmap::fromImage(image);
    icon->icon = QIcon(icon->pixmap);
    HICON h = icon.get();
    reg().icons[id] = std::move(icon);
    return h;
}

// c == 0 gives -1. Example mul_div(5, 7, 4): p = 35, half = 2, q = 37 / 4 = 9, so 8.75 becomes 9;
// mul_div(-5, 7, 4) gives -9, and 1.5 (mul_div(1, 6, 4)) becomes 2.
int mul_div(int a, int b, int c) {
    if (c == 0) return -1;
    const long long p = static_cast<long long>(a) * b;
    const long long half = (c < 0 ? -c : c) / 2;
    const bool negative = (p < 0) != (c < 0);
    const long long q = ((p < 0 ? -p : p) + half) / (c < 0 ? -c : c);
    return static_cast<int>(negative ? -q : q);
}

// letters / 26 is twice the average advance, truncated; +1 then /2 rounds it. Example: 390 pixels
// for the 52 letters gives 15, then 8 (average 7.5).
base_units dialog_base_units(const std::string& font, int point_size) {
    const QFontMetrics fm(detail::template_font(font, point_size));
    const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return base_units{(letters / 26 + 1) / 2, fm.height()};
}

// Width and height are scaled on their own and added, so each rounds separately. With base units 7
// x 16, x 10 gives 18 and cx 50 gives 88, so right is 106.
RECT dialog_units_to_pixels(int x, int y, int cx, int cy, base_units u) {
    const int left = mul_div(x, u.cx, 4);
    const int top = mul_div(y, u.cy, 8);
    return RECT{left, top, left + mul_div(cx, u.cx, 4), top + mul_div(cy, u.cy, 8)};
}

}  // namespace kvui
