/*
 * Maps the MFC common dialogs onto Qt: message boxes, file dialogs and the filter strings that
 * file dialogs take. When seam::scripted() holds, no dialog is shown: each call is recorded in
 * seam::state() and answered from the front of its queue. A missing or impossible answer is
 * reported and replaced by the box's default button or by IDCANCEL. Otherwise the MFC type bits
 * and flags become Qt settings, and the clicked Qt button is mapped back to its MFC id.
 */
#include "platform/ui/kvui_commdlg.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "platform/ui/kvui_app.h"
#include "platform/ui/kvui_resource.h"
#include "platform/ui/kvui_seam_state.h"
#include "platform/ui/kvui_window.h"

namespace kvui {

// Example: "Text (*.txt)|*.txt||" splits into "Text (*.txt)", "*.txt" and one empty part, and
// yields the single pair ("Text (*.txt)", "*.txt"); a name with no pattern after it is dropped.
std::vector<std::pair<std::string, std::string>> split_filter(const std::string& filter) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : filter) {
        if (c == '|') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty() && parts[i + 1].empty()) break;  // the closing "||"
        out.emplace_back(parts[i], parts[i + 1]);
    }
    return out;
}

std::vector<std::string> qt_name_filters(const std::string& filter) {
    std::vector<std::string> out;
    for (const auto& f : split_filter(filter)) {
        std::string patterns = f.second;
        for (char& c : patterns)
            if (c == ';') c = ' ';
        std::string name = f.first;
        // A name that already ends with its patterns in parentheses keeps
        // them once.
        const std::string tail = " (" + patterns + ")";
        // Example: ("Text (*.txt)", "*.txt") gives the tail " (*.txt)", which the name ends with,
        // so the result is "Text (*.txt)" rather than "Text (*.txt) (*.txt)"; the else branch does
        // the same for "Text(*.txt)".
        if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            name.resize(name.size() - tail.size());
        else if (name.size() >= tail.size() - 1 &&
                 name.compare(name.size() - (tail.size() - 1), tail.size() - 1, tail.substr(1)) == 0)
            name.resize(name.size() - (tail.size() - 1));
        out.push_back(name + " (" + patterns + ")");
    }
    return out;
}

namespace detail {

namespace {

// The buttons of a message box type, in order.
std::vector<int> buttons_of(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: return {IDOK, IDCANCEL};
        case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO: return {IDYES, IDNO};
        default: return {IDOK};
    }
}

QMessageBox::StandardButton standard(int id) {
    switch (id) {
        case IDCANCEL: return QMessageBox::Cancel;
        case IDYES: return QMessageBox::Yes;
        case IDNO: return QMessageBox::No;
        default: return QMessageBox::Ok;
    }
}

}  // namespace

int message_box(const std::string& text, const std::string& caption, UINT type) {
    const std::vector<int> buttons = buttons_of(type);
    // The default-button bits, shifted down by 8, give an index clamped to the last button: a
    // value of 2 on an MB_YESNO box picks IDNO.
    const size_t def_index = std::min<size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
    const int def = buttons[def_index];
    if (seam::scripted()) {
        auto& st = seam::state();
        // The box is recorded before its answer is checked, so it is logged even when the answer
        // is missing or wrong.
        st.boxes.push_back(seam::message_box{text, caption, type});
        if (st.box_answers.empty()) {
            seam::report("a message box had no scripted answer: " + text);
            return def;
        }
        const int answer = st.box_answers.front();
        st.box_answers.pop_front();
        // An answer that is not one of this box's buttons is reported, and the default is returned
        // instead.
        if (std::find(buttons.begin(), buttons.end(), answer) == buttons.end()) {
            seam::report("the scripted answer " + std::to_string(answer) + " is no button of the box: " + text);
            return def;
        }
        return answer;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR: icon = QMessageBox::Critical; break;
        case MB_ICONQUESTION: icon = QMessageBox::Question; break;
        case MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
        case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
        default: break;
    }
    QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::NoButton,
                    active_owner(nullptr));
    // Plain text, so the message is never read as rich text.
    box.setTextFormat(Qt::PlainText);
    for (int b : buttons) box.addButton(standard(b));
    box.setDefaultButton(standard(def));
    const int r = box.exec();
    // The clicked Qt button is mapped back to its MFC id through the same standard() mapping used
    // to add it.
    for (int b : buttons)
        if (r == standard(b)) return b;
    // When exec()'s result matches no added button, a box whose last button is Cancel, or that has
    // only one button, answers with its last button; any other box answers with its default.
    return buttons.back() == IDCANCEL || buttons.size() == 1 ? buttons.back() : def;
}

}  // namespace detail
}  // namespace kvui

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt, LPCTSTR lpszFileName, DWORD dwFlags,
                         LPCTSTR lpszFilter, CWnd* pParentWnd, DWORD, BOOL)
    : m_open(bOpenFileDialog != FALSE),
      m_def_ext(lpszDefExt ? lpszDefExt : ""),
      m_file_name(lpszFileName ? lpszFileName : ""),
      m_flags(dwFlags),
      m_filter(lpszFilter ? lpszFilter : ""),
      m_parent(pParentWnd) {}

CFileDialog::~CFileDialog() = default;

INT_PTR CFileDialog::DoModal() {
    // Cleared first, so after a cancel GetPathName and the other getters return empty strings.
    m_path.clear();
    if (kvui::seam::scripted()) {
        auto& st = kvui::seam::state();
        st.files.push_back(kvui::seam::file_dialog{m_open, m_filter, m_def_ext, m_file_name, m_flags});
        if (st.file_answers.empty()) {
            kvui::seam::report("a file dialog had no scripted answer");
            return IDCANCEL;
        }
        auto answer = st.file_answers.front();
        st.file_answers.pop_front();
        // A scripted answer whose first member is false stands for the user cancelling.
        if (!answer.first) return IDCANCEL;
        m_path = answer.second;
        return IDOK;
    }
    QFileDialog dlg(kvui::detail::active_owner(m_parent));
    dlg.setAcceptMode(m_open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dlg.setFileMode(m_open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // Qt asks before overwriting by default, so that prompt is switched off unless
    // OFN_OVERWRITEPROMPT is set.
    if (!(m_flags & OFN_OVERWRITEPROMPT)) dlg.setOption(QFileDialog::DontConfirmOverwrite);
    QStringList filters;
    for (const std::string& f : kvui::qt_name_filters(m_filter)) filters << QString::fromStdString(f);
    if (!filters.isEmpty()) dlg.setNameFilters(filters);
    if (!m_def_ext.empty()) dlg.setDefaultSuffix(QString::fromStdString(m_def_ext));
    if (!m_file_name.empty()) dlg.selectFile(QString::fromStdString(m_file_name));
    // An accepted dialog with no selected file counts as cancelled.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return IDCANCEL;
    m_path = dlg.selectedFiles().first().toStdString();
    return IDOK;
}

CString CFileDialog::GetPathName() const { return m_path; }

CString CFileDialog::GetFileName() const {
    // Splits on '/' only, the separator Qt's selected paths use.
    const size_t slash = m_path.find_last_of('/');
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

CString CFileDialog::GetFileExt() const {
    const CString name = GetFileName();
    const size_t dot = name.find_last_of('.');
    // Example: "/tmp/a.tar.gz" gives the extension "gz" and the title "a.tar"; with no dot the
    // extension is empty and the title is the whole name.
    return dot == std::string::npos ? CString() : CString(name.substr(dot + 1));
}

CString CFileDialog::GetFileTitle() const {
    const CString name = GetFileName();
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : CString(name.substr(0, dot));
}

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    // The caption is always the application's display name.
    return kvui::detail::message_box(lpszText ? lpszText : "", AfxGetAppName(), nType);
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT) {
    std::string text;
    kvui::load_string(nIDPrompt, text);
    return kvui::detail::message_box(text, AfxGetAppName(), nType);
}
