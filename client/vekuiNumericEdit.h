#pragma once
// The edit control of the client's number fields (port, concurrency, test
// value, lengths, offsets, waits, repeat counts).
//
// vekuiEdit is an edit control whose text changes (paste, programmatic text,
// cut, clear) pass through a checked text that a derived class defines;
// vekuiEdit::NumericBehavior holds the numeric rules; vekuiNumericEdit joins
// the two, so that the shown text is a valid decimal number at every moment:
// typed characters are filtered by where the caret is, pasted and set texts
// are re-checked, and the digits before and after the decimal point are
// limited. The minus sign, the decimal point and the group separator come
// from the C library's numeric conventions of the process locale (which the
// logger's start-up makes the user's) when the control is constructed.
//
// Every message arrives through the control's message map before the edit
// control's default processing (platform/ui), and everything here runs on the
// user-interface thread only.
#include <cfloat>
#include <cstdint>

#include "platform/ui/kvui.h"

class vekuiEdit : public CEdit {
public:
    vekuiEdit();
    ~vekuiEdit() override;

    // Remembers a control's selection when made and puts it back, shifted by
    // what MoveBy added, without scrolling when it ends.
    class SavedSelection {
    public:
        explicit SavedSelection(vekuiEdit* pEdit);
        ~SavedSelection();
        SavedSelection(const SavedSelection&) = delete;
        SavedSelection& operator=(const SavedSelection&) = delete;

        void MoveBy(int nCount);

    private:
        vekuiEdit* m_pEdit;
        int m_nStart;
        int m_nEnd;
    };

    class Behavior;
    class NumericBehavior;

    // Sets the window text to the checked text when the two differ (nothing
    // while no window is attached).
    virtual void RefreshText();
    // The text the control should show; here the window text itself.
    virtual CString GetCheckedText();
    // Asked before a character is entered; here every character is.
    virtual bool AcceptChar(UINT nChar);

protected:
    afx_msg LRESULT OnCut(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnPaste(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnClear(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnSetText(WPARAM wParam, LPARAM lParam);

    CString _GetText() const;

    DECLARE_MESSAGE_MAP()
};

// The rules a vekuiEdit follows, kept apart from the control so that one
// control class can join a behaviour by inheriting both.
class vekuiEdit::Behavior {
public:
    virtual ~Behavior();
    Behavior(const Behavior&) = delete;
    Behavior& operator=(const Behavior&) = delete;

    // New flags = (flags without remove) with add. False when that changes
    // nothing; otherwise the flags are stored, the text re-checked, true.
    bool ChangeFlags(uint32_t uAdd, uint32_t uRemove);
    uint32_t GetFlags() const { return m_uFlags; }

protected:
    explicit Behavior(vekuiEdit* pEdit);

    // The valid form of the window text.
    virtual CString BuildValidText() = 0;
    virtual void HandleChar(UINT nChar, UINT nRepCnt, UINT nFlags) = 0;
    // The owner's default processing of the current message.
    virtual void HandleKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
    virtual void HandleKillFocus(CWnd* pNewWnd);
    virtual LRESULT HandlePaste(WPARAM wParam, LPARAM lParam);
    virtual LRESULT CallDefault();
    // The owner's RefreshText and AcceptChar.
    virtual void RefreshText();
    virtual bool AcceptChar(UINT nChar);

    vekuiEdit* m_pEdit;  // the control whose text this behaviour keeps
    uint32_t m_uFlags;
};

class vekuiEdit::NumericBehavior : public vekuiEdit::Behavior {
public:
    // Flag bits (ChangeFlags).
    static constexpr uint32_t k_no_minus = 0x1000;
    // A digit typed right behind a full whole part enters the decimal point
    // and then the digit (only with decimal places).
    static constexpr uint32_t k_point_after_full_whole = 0x2000;
    // The valid text shows every decimal place, padded with zeros; the second
    // bit not while the text is re-checked after typing.
    static constexpr uint32_t k_pad_decimals = 0x4000;
    static constexpr uint32_t k_pad_decimals_when_set = 0x8000;
    // Checks when the control loses the focus (HandleKillFocus).
    static constexpr uint32_t k_focus_beep_out_of_range = 0x001;
    static constexpr uint32_t k_focus_beep_empty = 0x002;
    static constexpr uint32_t k_focus_adjust_out_of_range = 0x004;
    static constexpr uint32_t k_focus_adjust_empty = 0x008;
    static constexpr uint32_t k_focus_back_out_of_range = 0x010;
    static constexpr uint32_t k_focus_back_empty = 0x020;
    static constexpr uint32_t k_focus_message_out_of_range = 0x040;  // with 0x010
    static constexpr uint32_t k_focus_message_empty = 0x080;         // with 0x020
    static constexpr uint32_t k_focus_pad_whole = 0x100;
    static constexpr uint32_t k_focus_pad_decimals = 0x200;
    static constexpr uint32_t k_focus_keep_empty = 0x400;
    static constexpr uint32_t k_focus_trim_zeros = 0x800;
    static constexpr uint32_t k_focus_checks = 0xFFF;

    // A negative count of whole digits forbids the minus sign; its absolute
    // value is the maximum.
    NumericBehavior(vekuiEdit* pEdit, int nMaxWholeDigits, int nMaxDecimalPlaces);
    ~NumericBehavior() override;

    // Configuration; each re-checks the shown text when it changes anything,
    // SetValueRange always.
    void SetWholeDigits(int nWholeDigits);
    void SetDecimalPlaces(int nDecimalPlaces);
    void SetNegativeAllowed(bool bAllowed);
    void SetValueRange(double dMin, double dMax);

    bool IsNegativeAllowed() const { return !(m_uFlags & k_no_minus); }
    char GetNegativeSign() const { return m_cNegativeSign; }
    char GetDecimalPoint() const { return m_cDecimalPoint; }
    char GetGroupSeparator() const { return m_cGroupSeparator; }

    // The window text becomes FormatValue of the value, cut to the allowed
    // digits as every set text is.
    void SetValue(double dValue, bool bTrimTrailingZeros = true);
    // The shown number; an empty text reads as 0.
    double GetValue() const;
    // "%lf" with the control's decimal point; with bTrimTrailingZeros the
    // zeros at the end of the decimals and then a bare point are dropped.
    CString FormatValue(double dValue, bool bTrimTrailingZeros = true) const;
    // The digits, the first decimal point and, when the text holds a minus
    // sign anywhere, one sign in front; with bUseCChars the point is "." and
    // the sign "-", otherwise the control's own characters.
    CString StripToNumber(const CString& strText, bool bUseCChars) const;

    virtual bool IsInRange() const;
    virtual void ShowRangeMessage();
    // An out-of-range value becomes the nearer bound.
    void AdjustWithinRange();

protected:
    CString BuildValidText() override;
    void HandleChar(UINT nChar, UINT nRepCnt, UINT nFlags) override;
    void HandleKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags) override;
    void HandleKillFocus(CWnd* pNewWnd) override;

    // Re-checks the text after a default edit, keeping the selection.
    void Revalidate();

private:
    bool _DecimalsAllowed() const { return m_nMaxDecimalPlaces > 0; }
    // The texts of the kill-focus rows.
    CString _TrimLeadingZeros(const CString& strText) const;
    CString _PadDecimals(const CString& strText) const;
    CString _PadWhole(const CString& strText) const;
    void _Overwrite(int nStart, int nEnd, int nLength, const CString& strWith);

    int m_nMaxWholeDigits;
    int m_nMaxDecimalPlaces;
    char m_cNegativeSign;
    char m_cDecimalPoint;
    char m_cGroupSeparator;
    double m_dMin;
    double m_dMax;
    bool m_bRevalidating;  // true while Revalidate runs
};

class vekuiNumericEdit : public vekuiEdit, public vekuiEdit::NumericBehavior {
public:
    explicit vekuiNumericEdit(int nMaxWholeDigits = 9, int nMaxDecimalPlaces = 4);
    ~vekuiNumericEdit() override;

    // The control's own, not the behaviour's route to them.
    using vekuiEdit::AcceptChar;
    using vekuiEdit::RefreshText;

    CString GetCheckedText() override;

protected:
    afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
    afx_msg void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
    afx_msg void OnKillFocus(CWnd* pNewWnd);

    DECLARE_MESSAGE_MAP()
};
