#pragma once
// CEdit: a single-line edit control over QLineEdit.
//
// The control's default processing is the layer's own, so that every change
// to the text passes the control's message map first:
// - a key press arrives as WM_KEYDOWN (virtual key), then, for a key that
//   types, WM_CHAR (the character as a Unicode code point; Backspace 0x08,
//   Ctrl+A/C/V/X/Z 0x01/0x03/0x16/0x18/0x1A); releasing it gives WM_KEYUP.
//   Tab, Enter and Escape belong to the dialog and never reach the control.
// - the default WM_CHAR inserts the character in place of the selection
//   (nothing on a read-only control or when the text limit is reached);
//   Backspace deletes; the Ctrl characters send WM_COPY, WM_PASTE, WM_CUT,
//   WM_UNDO to the control (through its map); Ctrl+A selects everything.
// - the default WM_KEYDOWN moves the caret (arrows, Home, End, with Shift
//   extending the selection), deletes on Delete, cuts on Shift+Delete, pastes
//   on Shift+Insert, copies on Ctrl+Insert, and steps an attached spin button
//   on the up and down arrows.
// - WM_CUT, WM_COPY, WM_PASTE, WM_CLEAR, WM_UNDO and WM_SETTEXT go through the
//   map; WM_KILLFOCUS / WM_SETFOCUS arrive when the focus moves.
// Every change of the text, typed or programmatic (WM_SETTEXT always),
// sends EN_CHANGE to the parent. Positions and lengths count UTF-8 bytes;
// a position inside a character goes back to that character's start.
#include "platform/ui/kvui_wnd.h"

class CEdit : public CWnd {
public:
    CEdit();
    ~CEdit() override;

    // The selection as start and end (start <= end).
    void GetSel(int& nStartChar, int& nEndChar) const;
    DWORD GetSel() const;
    // start -1 removes the selection (the caret stays); end -1 is the end of
    // the text. The caret goes to end.
    void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE);
    void SetSel(DWORD dwSelection, BOOL bNoScroll = FALSE);
    // Puts text in place of the selection; with bCanUndo the change can be
    // undone, otherwise the undo history ends here.
    void ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo = FALSE);
    BOOL SetReadOnly(BOOL bReadOnly = TRUE);
    // The most bytes the operator may type or paste (0: the largest);
    // programmatic text is not limited. Initially 30000.
    void LimitText(int nChars = 0);
    void SetLimitText(UINT nMax);
    UINT GetLimitText() const;
    BOOL CanUndo() const;
    BOOL Undo();
    void Clear();
    void Copy();
    void Cut();
    void Paste();
    BOOL GetModify() const;
    void SetModify(BOOL bModified = TRUE);
};
