#include "client/vekuiNumericEdit.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool is_digit(UINT c) { return c >= '0' && c <= '9'; }

// Characters below the blank (backspace, the Ctrl+letter characters) and DEL:
// edit commands rather than text.
bool is_control(UINT c) { return c < 0x20 || c == 0x7F; }

// The first character of a locale text, when it is a single byte. A sign or
// separator written as a multi-byte character (U+2212, a narrow no-break
// space) cannot stand in the control's one-byte positions, so the fall-back
// serves in its place.
char first_char(const char* text, char fallback) {
    if (text && text[0] && static_cast<unsigned char>(text[0]) < 0x80) return text[0];
    return fallback;
}

// The absolute value of a count of whole digits (INT_MIN gives INT_MAX).
int digit_count(int n) { return n >= 0 ? n : (n == INT_MIN ? INT_MAX : -n); }

// The decimal point that the C library reads and writes in the process
// locale now.
const char* c_decimal_point() {
    const struct lconv* lc = std::localeconv();
    return lc && lc->decimal_point && lc->decimal_point[0] ? lc->decimal_point : ".";
}

}  // namespace

// ---------------------------------------------------------------------------
// vekuiEdit

BEGIN_MESSAGE_MAP(vekuiEdit, CEdit)
    ON_MESSAGE(WM_CUT, &vekuiEdit::OnCut)
    ON_MESSAGE(WM_PASTE, &vekuiEdit::OnPaste)
    ON_MESSAGE(WM_CLEAR, &vekuiEdit::OnClear)
    ON_MESSAGE(WM_SETTEXT, &vekuiEdit::OnSetText)
END_MESSAGE_MAP()

vekuiEdit::vekuiEdit() = default;

vekuiEdit::~vekuiEdit() = default;

CString vekuiEdit::_GetText() const {
    CString text;
    GetWindowText(text);
    return text;
}

void vekuiEdit::RefreshText() {
    if (!IsWindow(GetSafeHwnd())) return;
    const CString checked = GetCheckedText();
    if (checked != _GetText()) SetWindowText(checked.c_str());
}

CString vekuiEdit::GetCheckedText() { return _GetText(); }

bool vekuiEdit::AcceptChar(UINT) { return true; }

LRESULT vekuiEdit::OnCut(WPARAM, LPARAM) {
    // Replacing the selection works on a read-only control too; its text
    // stays, as the edit control's own cut leaves it.
    if (GetStyle() & ES_READONLY) return Default();
    int nStart, nEnd;
    GetSel(nStart, nEnd);
    if (nStart < nEnd) {
        SendMessage(WM_COPY);
        ReplaceSel("", FALSE);
    }
    return 0;
}

LRESULT vekuiEdit::OnPaste(WPARAM, LPARAM) {
    int nStart, nEnd;
    GetSel(nStart, nEnd);
    Default();
    const CString checked = GetCheckedText();
    if (checked != _GetText()) {
        SetWindowText(checked.c_str());
        SetSel(nStart, nEnd, TRUE);
    }
    return 0;
}

LRESULT vekuiEdit::OnClear(WPARAM, LPARAM) {
    int nStart, nEnd;
    GetSel(nStart, nEnd);
    // As the Delete key, so that a derived control's key rules apply.
    if (nStart < nEnd) SendMessage(WM_KEYDOWN, VK_DELETE, 1);
    return 0;
}

LRESULT vekuiEdit::OnSetText(WPARAM, LPARAM lParam) {
    const LRESULT result = Default();
    const CString checked = GetCheckedText();
    // The checked text passes this handler once more and then stands.
    if (checked != (lParam ? reinterpret_cast<const char*>(lParam) : "")) SetWindowText(checked.c_str());
    return result;
}

vekuiEdit::SavedSelection::SavedSelection(vekuiEdit* pEdit) : m_pEdit(pEdit), m_nStart(0), m_nEnd(0) {
    m_pEdit->GetSel(m_nStart, m_nEnd);
}

vekuiEdit::SavedSelection::~SavedSelection() {
    // A start of -1 would remove the selection instead of setting it.
    m_pEdit->SetSel(m_nStart < 0 ? 0 : m_nStart, m_nEnd < 0 ? 0 : m_nEnd, TRUE);
}

void vekuiEdit::SavedSelection::MoveBy(int nCount) {
    m_nStart += nCount;
    m_nEnd += nCount;
}

// ---------------------------------------------------------------------------
// vekuiEdit::Behavior

vekuiEdit::Behavior::Behavior(vekuiEdit* pEdit) : m_pEdit(pEdit), m_uFlags(0) {}

vekuiEdit::Behavior::~Behavior() = default;

bool vekuiEdit::Behavior::ChangeFlags(uint32_t uAdd, uint32_t uRemove) {
    const uint32_t uFlags = (m_uFlags & ~uRemove) | uAdd;
    if (uFlags == m_uFlags) return false;
    m_uFlags = uFlags;
    RefreshText();
    return true;
}

void vekuiEdit::Behavior::HandleKeyDown(UINT, UINT, UINT) { CallDefault(); }

void vekuiEdit::Behavior::HandleKillFocus(CWnd*) { CallDefault(); }

LRESULT vekuiEdit::Behavior::HandlePaste(WPARAM wParam, LPARAM lParam) { return m_pEdit->OnPaste(wParam, lParam); }

LRESULT vekuiEdit::Behavior::CallDefault() { return m_pEdit->Default(); }

void vekuiEdit::Behavior::RefreshText() { m_pEdit->RefreshText(); }

bool vekuiEdit::Behavior::AcceptChar(UINT nChar) { return m_pEdit->AcceptChar(nChar); }

// ---------------------------------------------------------------------------
// vekuiEdit::NumericBehavior

vekuiEdit::NumericBehavior::NumericBehavior(vekuiEdit* pEdit, int nMaxWholeDigits, int nMaxDecimalPlaces)
    : Behavior(pEdit),
      m_nMaxWholeDigits(digit_count(nMaxWholeDigits)),
      m_nMaxDecimalPlaces(nMaxDecimalPlaces),
      m_cNegativeSign('-'),
      m_cDecimalPoint('.'),
      m_cGroupSeparator(','),
      m_dMin(-DBL_MAX),
      m_dMax(DBL_MAX),
      m_bRevalidating(false) {
    // The user's numeric conventions: the process locale, which the logger's
    // start-up made the user's. The C library knows no negative sign for
    // plain numbers; the monetary one stands for it.
    if (const struct lconv* lc = std::localeconv()) {
        m_cNegativeSign = first_char(lc->negative_sign, '-');
        m_cDecimalPoint = first_char(lc->decimal_point, '.');
        m_cGroupSeparator = first_char(lc->thousands_sep, ',');
    }
    if (m_cGroupSeparator == m_cDecimalPoint) m_cGroupSeparator = m_cDecimalPoint == ',' ? '.' : ',';
    if (nMaxWholeDigits < 0) m_uFlags |= k_no_minus;
}

vekuiEdit::NumericBehavior::~NumericBehavior() = default;

void vekuiEdit::NumericBehavior::SetWholeDigits(int nWholeDigits) {
    const uint32_t uFlags = nWholeDigits < 0 ? (m_uFlags | k_no_minus) : (m_uFlags & ~k_no_minus);
    const int nMax = digit_count(nWholeDigits);
    if (uFlags == m_uFlags && nMax == m_nMaxWholeDigits) return;
    m_uFlags = uFlags;
    m_nMaxWholeDigits = nMax;
    RefreshText();
}

void vekuiEdit::NumericBehavior::SetDecimalPlaces(int nDecimalPlaces) {
    if (nDecimalPlaces == m_nMaxDecimalPlaces) return;
    m_nMaxDecimalPlaces = nDecimalPlaces;
    RefreshText();
}

void vekuiEdit::NumericBehavior::SetNegativeAllowed(bool bAllowed) {
    if (bAllowed)
        ChangeFlags(0, k_no_minus);
    else
        ChangeFlags(k_no_minus, 0);
}

void vekuiEdit::NumericBehavior::SetValueRange(double dMin, double dMax) {
    m_dMin = dMin;
    m_dMax = dMax;
    RefreshText();
}

void vekuiEdit::NumericBehavior::SetValue(double dValue, bool bTrimTrailingZeros) {
    m_pEdit->SetWindowText(FormatValue(dValue, bTrimTrailingZeros).c_str());
}

double vekuiEdit::NumericBehavior::GetValue() const {
    CString number = StripToNumber(m_pEdit->_GetText(), true);
    if (number.IsEmpty()) return 0;
    // strtod reads the point of the process locale, which is the control's
    // own unless that one is a fall-back for a multi-byte point.
    number.Replace(".", c_decimal_point());
    return std::strtod(number.c_str(), nullptr);
}

CString vekuiEdit::NumericBehavior::FormatValue(double dValue, bool bTrimTrailingZeros) const {
    const int n = std::snprintf(nullptr, 0, "%lf", dValue);
    if (n <= 0) return CString();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%lf", dValue);
    text.resize(static_cast<size_t>(n));
    CString result(std::move(text));
    // The C library writes the point of the process locale.
    result.Replace(c_decimal_point(), CString(m_cDecimalPoint, 1).c_str());
    // Only a number with a point has zeros to drop ("inf" and "nan" have none).
    if (bTrimTrailingZeros && result.Find(m_cDecimalPoint) >= 0) {
        result.TrimRight('0');
        if (!result.IsEmpty() && result.back() == m_cDecimalPoint) result.pop_back();
    }
    return result;
}

CString vekuiEdit::NumericBehavior::StripToNumber(const CString& strText, bool bUseCChars) const {
    CString number;
    bool bPoint = false;
    bool bNegative = false;
    for (char c : strText) {
        if (is_digit(static_cast<unsigned char>(c))) {
            number += c;
        } else if (c == m_cDecimalPoint && !bPoint) {
            number += bUseCChars ? '.' : m_cDecimalPoint;
            bPoint = true;
        } else if (c == m_cNegativeSign) {
            bNegative = true;
        }
    }
    if (bNegative) number.insert(number.begin(), bUseCChars ? '-' : m_cNegativeSign);
    return number;
}

bool vekuiEdit::NumericBehavior::IsInRange() const {
    const double dValue = GetValue();
    return m_dMin <= dValue && dValue <= m_dMax;
}

void vekuiEdit::NumericBehavior::ShowRangeMessage() {
    const bool bMin = m_dMin > -DBL_MAX;
    const bool bMax = m_dMax < DBL_MAX;
    CString text;
    if (bMin && bMax)
        text = "Please specify a numeric value between " + FormatValue(m_dMin, true) + " and " +
               FormatValue(m_dMax, true) + ".";
    else if (bMin)
        text = "Please specify a numeric value greater than or equal to " + FormatValue(m_dMin, true) + ".";
    else if (bMax)
        text = "Please specify a numeric value less than or equal to " + FormatValue(m_dMax, true) + ".";
    else
        text = "Please specify a valid numeric value.";
    AfxMessageBox(text.c_str(), MB_OK | MB_ICONEXCLAMATION);
}

void vekuiEdit::NumericBehavior::AdjustWithinRange() {
    if (IsInRange()) return;
    // A blank comes back as the empty text through the checked text.
    if (m_pEdit->_GetText().IsEmpty())
        m_pEdit->SetWindowText(" ");
    else
        RefreshText();
    const double dValue = GetValue();
    if (dValue < m_dMin)
        SetValue(m_dMin, true);
    else if (dValue > m_dMax)
        SetValue(m_dMax, true);
}

CString vekuiEdit::NumericBehavior::BuildValidText() {
    const CString text = m_pEdit->_GetText();
    const bool bMinusAllowed = IsNegativeAllowed();
    bool bNegative = false;
    bool bPoint = false;
    bool bTaken = false;
    int nWhole = 0;
    int nDecimals = 0;
    CString valid;
    for (char c : text) {
        if (bMinusAllowed && c == m_cNegativeSign) {
            bNegative = true;
        } else if (is_digit(static_cast<unsigned char>(c))) {
            if (!bPoint) {
                // Whole digits beyond the maximum are skipped; a later point
                // and its decimals still count.
                if (nWhole < m_nMaxWholeDigits) {
                    valid += c;
                    ++nWhole;
                    bTaken = true;
                }
            } else {
                if (nDecimals >= m_nMaxDecimalPlaces) break;
                valid += c;
                ++nDecimals;
                bTaken = true;
            }
        } else if (c == m_cDecimalPoint && !bPoint) {
            if (!_DecimalsAllowed()) break;
            valid += c;
            bPoint = true;
            bTaken = true;
        }
    }
    const bool bPad = (m_uFlags & k_pad_decimals) || ((m_uFlags & k_pad_decimals_when_set) && !m_bRevalidating);
    if (_DecimalsAllowed() && bTaken && bPad) {
        if (!bPoint) valid += m_cDecimalPoint;
        valid.append(static_cast<size_t>(m_nMaxDecimalPlaces - nDecimals), '0');
    }
    if (bNegative) valid.insert(valid.begin(), m_cNegativeSign);
    return valid;
}

void vekuiEdit::NumericBehavior::Revalidate() {
    SavedSelection saved(m_pEdit);
    m_bRevalidating = true;
    const CString valid = BuildValidText();
    if (valid != m_pEdit->_GetText()) m_pEdit->SetWindowText(valid.c_str());
    m_bRevalidating = false;
}

void vekuiEdit::NumericBehavior::_Overwrite(int nStart, int nEnd, int nLength, const CString& strWith) {
    // The characters typed over, or the rest of the text when the selection
    // reached its end.
    m_pEdit->SetSel(nStart, nEnd >= nLength ? nLength : nStart + strWith.GetLength(), TRUE);
    m_pEdit->ReplaceSel(strWith.c_str(), TRUE);
}

void vekuiEdit::NumericBehavior::HandleChar(UINT nChar, UINT, UINT) {
    if (m_pEdit->GetStyle() & ES_READONLY) {
        // Copying and selecting all still work; the edit control's own
        // processing changes nothing else on a read-only control.
        if (is_control(nChar)) CallDefault();
        return;
    }
    int nStart, nEnd;
    m_pEdit->GetSel(nStart, nEnd);
    const CString text = m_pEdit->_GetText();
    const int nLength = text.GetLength();
    const CString number = StripToNumber(text, false);
    const bool bNegative = !number.IsEmpty() && number[0] == m_cNegativeSign;
    const int nPoint = text.Find(m_cDecimalPoint);
    const CString strChar(static_cast<char>(nChar), 1);

    if (nChar == static_cast<unsigned char>(m_cNegativeSign) && IsNegativeAllowed()) {
        if (nStart == 0) {
            if (!bNegative) {
                if (AcceptChar(nChar)) CallDefault();
            } else if (AcceptChar(nChar)) {
                _Overwrite(nStart, nEnd, nLength, strChar);
            }
            return;
        }
        // Further right the sign toggles; the caret stays behind the same
        // digit.
        SavedSelection saved(m_pEdit);
        if (!bNegative) {
            if (!AcceptChar(nChar)) return;
            m_pEdit->SetSel(0, 0, TRUE);
            m_pEdit->ReplaceSel(strChar.c_str(), TRUE);
            saved.MoveBy(1);
        } else {
            m_pEdit->SetSel(0, 1, TRUE);
            m_pEdit->ReplaceSel("", TRUE);
            saved.MoveBy(-1);
        }
        return;
    }

    if (nChar == static_cast<unsigned char>(m_cDecimalPoint) && _DecimalsAllowed()) {
        if (nPoint < 0 || (nPoint >= nStart && nPoint < nEnd)) {
            if (AcceptChar(nChar)) {
                CallDefault();
                Revalidate();
            }
        } else {
            m_pEdit->SetSel(nPoint + 1, nPoint + 1);
        }
        return;
    }

    if (!is_digit(nChar)) {
        if (is_control(nChar) && AcceptChar(nChar)) {
            CallDefault();
            Revalidate();
        }
        return;
    }

    if (nPoint >= 0 && nStart > nPoint) {
        const int nDecimals = nLength - nPoint - 1;
        if (nDecimals < m_nMaxDecimalPlaces) {
            if (AcceptChar(nChar)) CallDefault();
        } else if (nStart < nPoint + 1 + m_nMaxDecimalPlaces && AcceptChar(nChar)) {
            _Overwrite(nStart, nEnd, nLength, strChar);
        }
        return;
    }

    const int nSign = bNegative ? 1 : 0;
    const int nWhole = (nPoint >= 0 ? nPoint : nLength) - nSign;
    if (nWhole >= m_nMaxWholeDigits) {
        if (nStart == m_nMaxWholeDigits + nSign) {
            // Right behind the full whole part.
            if ((m_uFlags & k_point_after_full_whole) && _DecimalsAllowed() &&
                AcceptChar(static_cast<unsigned char>(m_cDecimalPoint)) && AcceptChar(nChar))
                _Overwrite(nStart, nEnd, nLength, CString(m_cDecimalPoint, 1) + strChar);
            return;
        }
        // Typing over the sign would leave a text with one whole digit too
        // many and no sign; a digit cannot go in front of the sign.
        if (bNegative && nStart == 0 && nEnd < nLength) return;
        if (AcceptChar(nChar)) _Overwrite(nStart, nEnd, nLength, strChar);
        return;
    }
    if (AcceptChar(nChar)) {
        CallDefault();
        Revalidate();
    }
}

void vekuiEdit::NumericBehavior::HandleKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags) {
    if (nChar != VK_DELETE) {
        Behavior::HandleKeyDown(nChar, nRepCnt, nFlags);
        return;
    }
    int nStart, nEnd;
    m_pEdit->GetSel(nStart, nEnd);
    const int nLength = m_pEdit->GetWindowTextLength();
    CallDefault();
    Revalidate();
    if (nEnd >= nLength) m_pEdit->SetSel(nStart, nStart);
}

CString vekuiEdit::NumericBehavior::_TrimLeadingZeros(const CString& strText) const {
    const int nSign = !strText.IsEmpty() && strText[0] == m_cNegativeSign ? 1 : 0;
    const int nPoint = strText.Find(m_cDecimalPoint);
    const int nWholeEnd = nPoint >= 0 ? nPoint : strText.GetLength();
    int nFirst = nSign;
    while (nFirst < nWholeEnd && strText[static_cast<size_t>(nFirst)] == '0') ++nFirst;
    // A whole part of zeros only keeps one.
    if (nFirst == nWholeEnd && nFirst > nSign) --nFirst;
    CString result = strText;
    result.Delete(nSign, nFirst - nSign);
    return result;
}

CString vekuiEdit::NumericBehavior::_PadDecimals(const CString& strText) const {
    if (!_DecimalsAllowed()) return strText;
    CString result = strText;
    const int nSign = !result.IsEmpty() && result[0] == m_cNegativeSign ? 1 : 0;
    int nPoint = result.Find(m_cDecimalPoint);
    if (nPoint < 0) {
        nPoint = result.GetLength();
        result += m_cDecimalPoint;
    }
    if (nPoint == nSign) {
        result.Insert(nSign, '0');
        ++nPoint;
    }
    const int nDecimals = result.GetLength() - nPoint - 1;
    if (nDecimals < m_nMaxDecimalPlaces) result.append(static_cast<size_t>(m_nMaxDecimalPlaces - nDecimals), '0');
    return result;
}

CString vekuiEdit::NumericBehavior::_PadWhole(const CString& strText) const {
    CString result = strText;
    const int nSign = !result.IsEmpty() && result[0] == m_cNegativeSign ? 1 : 0;
    const int nPoint = result.Find(m_cDecimalPoint);
    const int nWhole = (nPoint >= 0 ? nPoint : result.GetLength()) - nSign;
    if (nWhole < m_nMaxWholeDigits)
        result.insert(static_cast<size_t>(nSign), static_cast<size_t>(m_nMaxWholeDigits - nWhole), '0');
    return result;
}

void vekuiEdit::NumericBehavior::HandleKillFocus(CWnd* pNewWnd) {
    Behavior::HandleKillFocus(pNewWnd);
    const uint32_t f = m_uFlags;
    if (!(f & k_focus_checks)) return;

    const CString text = m_pEdit->_GetText();
    CString fixed = text;
    if (f & k_focus_trim_zeros) fixed = _TrimLeadingZeros(fixed);
    if ((f & k_focus_keep_empty) && fixed.IsEmpty()) return;
    if (f & k_focus_pad_decimals) fixed = _PadDecimals(fixed);
    if (f & k_focus_pad_whole) fixed = _PadWhole(fixed);
    if (fixed != text) {
        SavedSelection saved(m_pEdit);
        m_pEdit->SetWindowText(fixed.c_str());
    }

    // Each row looks at the text as the rows before it left it. An empty text
    // answers to the rows' empty bits only.
    auto hit = [this](uint32_t uEmpty, uint32_t uOutOfRange) {
        if (m_pEdit->GetWindowTextLength() == 0) return (m_uFlags & uEmpty) == uEmpty;
        return (m_uFlags & uOutOfRange) == uOutOfRange && !IsInRange();
    };
    if (hit(k_focus_beep_empty, k_focus_beep_out_of_range)) MessageBeep(MB_ICONEXCLAMATION);
    if (hit(k_focus_adjust_empty, k_focus_adjust_out_of_range)) AdjustWithinRange();
    if (hit(k_focus_message_empty | k_focus_back_empty, k_focus_message_out_of_range | k_focus_back_out_of_range))
        ShowRangeMessage();
    if (hit(k_focus_back_empty, k_focus_back_out_of_range)) m_pEdit->SetFocus();
}

// ---------------------------------------------------------------------------
// vekuiNumericEdit

BEGIN_MESSAGE_MAP(vekuiNumericEdit, vekuiEdit)
    ON_WM_CHAR()
    ON_WM_KEYDOWN()
    ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

vekuiNumericEdit::vekuiNumericEdit(int nMaxWholeDigits, int nMaxDecimalPlaces)
    : vekuiEdit::NumericBehavior(this, nMaxWholeDigits, nMaxDecimalPlaces) {}

vekuiNumericEdit::~vekuiNumericEdit() = default;

CString vekuiNumericEdit::GetCheckedText() { return BuildValidText(); }

void vekuiNumericEdit::OnChar(UINT nChar, UINT nRepCnt, UINT nFlags) { HandleChar(nChar, nRepCnt, nFlags); }

void vekuiNumericEdit::OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags) { HandleKeyDown(nChar, nRepCnt, nFlags); }

void vekuiNumericEdit::OnKillFocus(CWnd* pNewWnd) { HandleKillFocus(pNewWnd); }
