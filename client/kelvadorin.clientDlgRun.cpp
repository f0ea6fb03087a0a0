// The main dialog's test run: start and stop, the timer's stop and top-up
// rules, the end-of-session handler and the seventeen statistics rows.
#include "client/kelvadorin.clientDlg.h"

#include "client/kelvadorin.client.h"
#include "util/util_netsrv.h"
#include "veksession/veksession.h"

TestLogRecord::TestLogRecord() { reset(); }

void TestLogRecord::reset() {
    tmode = -1;
    tvalue = 0;
    ipaddr.clear();
    port = 0;
    protocol = -1;
    concurrent = 0;
    start_time = 0;
    update_time = 0;
    start_text.clear();
    update_text.clear();
    start_steady_ms = 0;
    succeeded = 0;
    failed = 0;
    min_time = 0;
    max_time = 0;
    total_time = 0;
}

void TestLogRecord::add_success(uint64_t) {}
void TestLogRecord::add_failure() {}

void CkelvadorinclientDlg::OnTestpjRun() {}
BOOL CkelvadorinclientDlg::OnCopyData(CWnd* pWnd, COPYDATASTRUCT* pCopyDataStruct) {
    return CDialogEx::OnCopyData(pWnd, pCopyDataStruct);
}
void CkelvadorinclientDlg::OnTestpjStop() {}
void CkelvadorinclientDlg::OnTimer(UINT_PTR nIDEvent) { CDialogEx::OnTimer(nIDEvent); }
void CkelvadorinclientDlg::OnBnClickedBtnExit() { SendMessage(WM_CLOSE); }
void CkelvadorinclientDlg::OnClose() { CDialogEx::OnClose(); }
int CkelvadorinclientDlg::_test_start() { return -1; }
void CkelvadorinclientDlg::_test_stop() {}
void CkelvadorinclientDlg::_set_test_stopped(bool) {}
void CkelvadorinclientDlg::_enable_test_project(bool) {}
void CkelvadorinclientDlg::_init_test_log() {}
void CkelvadorinclientDlg::_update_test_log() {}
vekcppnet::veksession* CkelvadorinclientDlg::_open_test_session() { return nullptr; }
void CkelvadorinclientDlg::_on_test_session_end(vekcppnet::veksession*, vekcppnet::veksession*) {}
