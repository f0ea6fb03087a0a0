#pragma once
// Test plans: the plan record with its data-flow steps, the one plan that
// the session modules run, and the ".kvmx" plan files.
#include <cstdint>
#include <string>
#include <vector>

namespace vekcppbase {
class vekxmlobj;
}

namespace kelvadorin {

// What a data-flow step does (dataflow_item::action).
enum dataflow_action : int32_t {
    action_send = 0,     // send send_len bytes, from send_file or random
    action_receive = 1,  // receive recv_len bytes by recv_mode, then verify
    action_close = 2,    // start nothing more: the session ends
    action_jump = 3,     // continue at the step named jump_action_name
};

// How a receive step takes its last chunk (dataflow_item::recv_mode); other
// values act as recv_at_least.
enum dataflow_recv_mode : int32_t {
    recv_fixed = 0,     // every chunk exactly its length
    recv_at_least = 1,  // the last chunk at least its length
};

// The unit in which the operator entered a wait (dataflow_item::wtime_unit).
// Only shown by the step editor; the wait itself is always in seconds.
enum dataflow_wtime_unit : uint32_t {
    wtime_unit_second = 0,  // factor 1
    wtime_unit_minute = 1,  // factor 60
    wtime_unit_hour = 2,    // factor 3600
};

// Transport of a plan (test_project_option::protocol).
enum test_protocol : int32_t {
    protocol_tcp = 0,
};

// Test mode (test_project_option::tmode).
enum test_mode : int32_t {
    tmode_fixed_time = 0,   // tvalue is minutes
    tmode_fixed_count = 1,  // tvalue is finished sessions
};

// One data-flow step. Only the fields that the step's action uses mean
// anything; the others keep whatever they hold.
class dataflow_item {
public:
    dataflow_item();
    dataflow_item(const dataflow_item&) = default;
    dataflow_item& operator=(const dataflow_item&) = default;

    // All thirteen fields, texts byte for byte, wtime_unit included.
    bool operator==(const dataflow_item& other) const;
    // Texts empty, numbers 0, jump_action_count 1.
    void reset();

    std::string name;            // unique within a plan; jump steps name their target by it
    int32_t action;              // dataflow_action
    uint32_t wtime;              // wait after every completed chunk, seconds
    uint32_t wtime_unit;         // dataflow_wtime_unit, for showing only
    uint64_t send_len;           // bytes to send
    std::string send_file;       // source of the bytes; empty: random bytes
    std::string jump_action_name;
    uint32_t jump_action_count;  // 0: jump without end
    int32_t recv_mode;           // dataflow_recv_mode
    uint64_t recv_len;           // bytes to receive
    std::string recv_vryfile;    // reference file for verification
    uint64_t recv_vrylen;        // bytes to verify; 0: no verification
    uint64_t recv_vryoff;        // offset of the reference slice in recv_vryfile
};

class test_project_basic {
public:
    test_project_basic();
    test_project_basic(const test_project_basic&) = default;
    test_project_basic& operator=(const test_project_basic&) = default;
    void reset();

    std::string name;
    std::string ctime;  // creation time, local date-time text
    std::string mtime;  // time of the last save, same layout
};

class test_project_service {
public:
    test_project_service();
    test_project_service(const test_project_service&) = default;
    test_project_service& operator=(const test_project_service&) = default;
    void reset();

    std::string ipaddr;  // target IPv4 address, dotted
    uint16_t port;       // target TCP port
};

class test_project_option {
public:
    test_project_option();
    test_project_option(const test_project_option&) = default;
    test_project_option& operator=(const test_project_option&) = default;
    void reset();

    int32_t protocol;     // test_protocol
    uint32_t concurrent;  // client sessions kept open at once
    int32_t tmode;        // test_mode
    uint32_t tvalue;      // minutes or finished sessions, by tmode
};

// One test plan. It owns its steps: copying a plan copies every step. A plan
// has no equality.
class test_project {
public:
    test_project();
    test_project(const test_project&) = default;
    test_project& operator=(const test_project&) = default;
    void reset();

    test_project_basic basic;
    test_project_service service;
    test_project_option option;
    std::vector<dataflow_item> dataflow;  // in run order, addressed by position from 0
};

class util_test_project {
public:
    // The plan that the performance-test modules run. Written only by
    // set_current_project on the user-interface thread before the test
    // service starts; read without a lock by the workers while it runs
    // (starting the service publishes the write).
    static test_project m_current_project;

    // Copies pj into m_current_project.
    static void set_current_project(const test_project& pj);

    // Writes pj to the plan file at path. 0, or -1 with the file at path as
    // it was before.
    static int save(const std::string& path, const test_project& pj);
    // Reads the plan file at path into pj. 0, or -1 with pj unchanged.
    static int load(const std::string& path, test_project& pj);

private:
    static int _add_pj_item(vekcppbase::vekxmlobj& xml, const test_project& pj);
    static int _modify_basic(vekcppbase::vekxmlobj& xml, const test_project_basic& basic);
    static int _modify_service(vekcppbase::vekxmlobj& xml, const test_project_service& service);
    static int _modify_option(vekcppbase::vekxmlobj& xml, const test_project_option& option);
    static int _add_pj_dataflow(vekcppbase::vekxmlobj& xml, const std::vector<dataflow_item>& items);
    static int _add_hash(vekcppbase::vekxmlobj& xml);

    static int _load_basic(vekcppbase::vekxmlobj& xml, test_project_basic& basic);
    static int _load_service(vekcppbase::vekxmlobj& xml, test_project_service& service);
    static int _load_option(vekcppbase::vekxmlobj& xml, test_project_option& option);
    static int _load_dataflow(vekcppbase::vekxmlobj& xml, std::vector<dataflow_item>& items);
};

}  // namespace kelvadorin
