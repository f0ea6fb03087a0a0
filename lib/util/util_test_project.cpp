/*
 * Holds the plan records with their reset defaults, the one current plan, and the conversion
 * between a plan and its XML file. Saving builds a tree under /conf: a test_project element
 * holding basic, service and option elements as attributes and a dataflow element with one item
 * per step. After these comes a hash sibling with the CRC-32 of test_project's markup, and only
 * then is the file written. Loading parses the file, finds each part by name inside test_project
 * and fills a scratch plan, reading each step's fields by its action. The XML cursor that each
 * helper leaves behind decides where the next helper's calls land.
 */
#include "util/util_test_project.h"

#include <limits>

#include "vekdbglog/vekdbglog.h"
#include "vekdigest/vekdigest.h"
#include "vekstring/vekstring.h"
#include "vekxmlobj/vekxmlobj.h"

using vekcppbase::vekxmlobj;

namespace kelvadorin {

// ---- records ---------------------------------------------------------------

dataflow_item::dataflow_item() { reset(); }

// Defaults of a new step: a send of 0 bytes with no wait and fixed receive mode. jump_action_count
// starts at 1, since 0 would mean a jump without end.
void dataflow_item::reset() {
    name.clear();
    action = action_send;
    wtime = 0;
    wtime_unit = wtime_unit_second;
    send_len = 0;
    send_file.clear();
    jump_action_name.clear();
    jump_action_count = 1;
    recv_mode = recv_fixed;
    recv_len = 0;
    recv_vryfile.clear();
    recv_vrylen = 0;
    recv_vryoff = 0;
}

// wtime_unit is compared too, although save never writes it and load never reads it.
bool dataflow_item::operator==(const dataflow_item& other) const {
    return name == other.name && action == other.action && wtime == other.wtime &&
           wtime_unit == other.wtime_unit && send_len == other.send_len &&
           send_file == other.send_file && jump_action_name == other.jump_action_name &&
           jump_action_count == other.jump_action_count && recv_mode == other.recv_mode &&
           recv_len == other.recv_len && recv_vryfile == other.recv_vryfile &&
           recv_vrylen == other.recv_vrylen && recv_vryoff == other.recv_vryoff;
}

test_project_basic::test_project_basic() { reset(); }

void test_project_basic::reset() {
    name.clear();
    ctime.clear();
    mtime.clear();
}

test_project_service::test_project_service() { reset(); }

void test_project_service::reset() {
    ipaddr.clear();
    // A fresh plan has no target address and targets port 80.
    port = 80;
}

test_project_option::test_project_option() { reset(); }

void test_project_option::reset() {
    protocol = protocol_tcp;
    // A fresh plan keeps 100 sessions open at once for a fixed time of 60 minutes.
    concurrent = 100;
    tmode = tmode_fixed_time;
    tvalue = 60;
}

test_project::test_project() { reset(); }

void test_project::reset() {
    basic.reset();
    service.reset();
    option.reset();
    // Clearing the steps drops them all; the vector owns them.
    dataflow.clear();
}

// ---- the current plan ------------------------------------------------------

test_project util_test_project::m_current_project;

// A full copy, steps included. Workers read m_current_project without a lock, so this must not run
// while the test service does.
void util_test_project::set_current_project(const test_project& pj) { m_current_project = pj; }

// ---- saving ----------------------------------------------------------------

int util_test_project::save(const std::string& path, const test_project& pj) {
    static const char* const fn = "kelvadorin::util_test_project::save";
    vekxmlobj xml;
    if (_add_pj_item(xml, pj) != 0) {
        VEK_LOG(fn, "util_test_project::_add_pj_item failed");
        return -1;
    }
    // Must follow _add_pj_item, because the CRC covers the finished test_project markup; hashing
    // earlier would cover only part of the plan.
    if (_add_hash(xml) != 0) {
        VEK_LOG(fn, "util_test_project::_add_hash failed");
        return -1;
    }

    // The wrapper writes a temporary file beside the target and renames it
    // over the target only when it is complete and flushed, so a failed save
    // leaves an existing plan file as it was.
    if (xml.saveto(path) != 0) {
        VEK_LOG(fn, "xmlobj.saveto failed");
        return -1;
    }
    return 0;
}

int util_test_project::_add_pj_item(vekxmlobj& xml, const test_project& pj) {
    static const char* const fn = "kelvadorin::util_test_project::_add_pj_item";
    if (xml.move("/conf/test_project", true) != 0) {
        VEK_LOG(fn, "xmlobj.move failed");
        return -1;
    }
    // The four parts in file order: each one added empty, then filled.
    using fill_fn = int (*)(vekxmlobj&, const test_project&);
    // Captureless lambdas convert to fill_fn, so the table can be a static constant. Its order is
    // the order of the elements in the file.
    static const struct {
        const char* element;
        fill_fn fill;
        const char* failed;
    } parts[] = {
        {"basic", [](vekxmlobj& x, const test_project& p) { return _modify_basic(x, p.basic); },
         "util_test_project::_modify_basic failed"},
        {"service", [](vekxmlobj& x, const test_project& p) { return _modify_service(x, p.service); },
         "util_test_project::_modify_service failed"},
        {"option", [](vekxmlobj& x, const test_project& p) { return _modify_option(x, p.option); },
         "util_test_project::_modify_option failed"},
        {"dataflow", [](vekxmlobj& x, const test_project& p) { return _add_pj_dataflow(x, p.dataflow); },
         "util_test_project::_add_pj_dataflow failed"},
    };
    // On a failure the parts added so far stay in xml, but save returns -1 before anything is
    // written.
    for (const auto& part : parts) {
        if (xml.node.add(part.element, "") != 0) {
            VEK_LOG(fn, "xmlobj.node.add failed");
            return -1;
        }
        // Each fill sets attributes on the element that add has just created, without moving the
        // cursor itself.
        if (part.fill(xml, pj) != 0) {
            VEK_LOG(fn, "%s", part.failed);
            return -1;
        }
    }
    return 0;
}

// The attributes are set in the order the file lists them; the first refusal
// stops the rest.
int util_test_project::_modify_basic(vekxmlobj& xml, const test_project_basic& basic) {
    if (xml.attr.set_value("name", basic.name) != 0 || xml.attr.set_value("ctime", basic.ctime) != 0 ||
        xml.attr.set_value("mtime", basic.mtime) != 0) {
        VEK_LOG("kelvadorin::util_test_project::_modify_basic", "xmlobj.attr.set_value failed");
        return -1;
    }
    return 0;
}

int util_test_project::_modify_service(vekxmlobj& xml, const test_project_service& service) {
    if (xml.attr.set_value("ipaddr", service.ipaddr) != 0 ||
        xml.attr.set_value("port", static_cast<int>(service.port)) != 0) {
        VEK_LOG("kelvadorin::util_test_project::_modify_service", "xmlobj.attr.set_value failed");
        return -1;
    }
    return 0;
}

int util_test_project::_modify_option(vekxmlobj& xml, const test_project_option& option) {
    if (xml.attr.set_value("protocol", option.protocol) != 0 ||
        xml.attr.set_value("concurrent", option.concurrent) != 0 ||
        xml.attr.set_value("tmode", option.tmode) != 0 || xml.attr.set_value("tvalue", option.tvalue) != 0) {
        VEK_LOG("kelvadorin::util_test_project::_modify_option", "xmlobj.attr.set_value failed");
        return -1;
    }
    return 0;
}

int util_test_project::_add_pj_dataflow(vekxmlobj& xml, const std::vector<dataflow_item>& items) {
    static const char* const fn = "kelvadorin::util_test_project::_add_pj_dataflow";
    // Enters the dataflow element just added, so every item becomes its child. No leave follows,
    // because _add_hash repositions with an absolute move. An empty step list leaves dataflow with
    // no children.
    if (xml.node.enter() != 0) {
        VEK_LOG(fn, "xmlobj.node.enter failed");
        return -1;
    }
    for (const dataflow_item& it : items) {
        // Each add appends the next item after the previous one, so the file keeps run order and
        // positions from 0.
        if (xml.node.add("item", "") != 0) {
            VEK_LOG(fn, "xmlobj.node.add failed");
            return -1;
        }
        // Every step carries all twelve attributes, whatever its action.
        if (xml.attr.set_value("name", it.name) != 0 ||
            xml.attr.set_value("jump_action_name", it.jump_action_name) != 0 ||
            xml.attr.set_value("jump_action_count", it.jump_action_count) != 0 ||
            xml.attr.set_value("action", it.action) != 0 || xml.attr.set_value("wtime", it.wtime) != 0 ||
            xml.attr.set_value("send_len", it.send_len) != 0 ||
            xml.attr.set_value("send_file", it.send_file) != 0 ||
            xml.attr.set_value("recv_mode", it.recv_mode) != 0 ||
            xml.attr.set_value("recv_len", it.recv_len) != 0 ||
            xml.attr.set_value("recv_vrylen", it.recv_vrylen) != 0 ||
            xml.attr.set_value("recv_vryoff", it.recv_vryoff) != 0 ||
            xml.attr.set_value("recv_vryfile", it.recv_vryfile) != 0) {
            VEK_LOG(fn, "xmlobj.attr.set_value failed");
            return -1;
        }
    }
    return 0;
}

// hash: the CRC-32 of the markup inside test_project, exactly as written.
int util_test_project::_add_hash(vekxmlobj& xml) {
    static const char* const fn = "kelvadorin::util_test_project::_add_hash";
    // The move is absolute because _add_pj_dataflow left the cursor inside dataflow.
    if (xml.move("/conf", false) != 0) {
        VEK_LOG(fn, "xmlobj.move failed");
        return -1;
    }
    std::string content;
    if (xml.node.get_content("test_project", content) != 0) {
        VEK_LOG(fn, "xmlobj.node.get_content failed");
        return -1;
    }
    // The digest takes a 32-bit length, so content longer than 4294967295 bytes is refused here
    // rather than truncated by the cast below.
    if (content.size() > std::numeric_limits<uint32_t>::max()) {
        VEK_LOG(fn, "invalid parameter[content length '%zu' exceeds 32 bits]", content.size());
        return -1;
    }
    const uint32_t len = static_cast<uint32_t>(content.size());
    uint32_t crc = 0;
    // The four output bytes fill crc directly and are stored as the unsigned decimal text of that
    // integer.
    if (vekcppbase::vekdigest::digest("algid.crc32", reinterpret_cast<const unsigned char*>(content.data()), len,
                                      len, reinterpret_cast<unsigned char*>(&crc), sizeof(crc), nullptr) != 0) {
        VEK_LOG(fn, "vekdigest::digest failed");
        return -1;
    }
    // get_content left test_project current, so hash follows it.
    if (xml.node.add("hash", vekcppbase::vekstring::format("%u", crc)) != 0) {
        VEK_LOG(fn, "xmlobj.node.add failed");
        return -1;
    }
    return 0;
}

// ---- loading ---------------------------------------------------------------

// Everything is read into a scratch plan first; the caller's plan changes
// only once the whole file has been read.
int util_test_project::load(const std::string& path, test_project& pj) {
    static const char* const fn = "kelvadorin::util_test_project::load";
    vekxmlobj xml;
    test_project scratch;
    if (xml.load(path) != 0) {
        VEK_LOG(fn, "xmlobj.load failed");
        return -1;
    }
    if (xml.move("/conf", false) != 0) {
        VEK_LOG(fn, "xmlobj.move failed");
        return -1;
    }
    // test_project must exist under /conf. Entering it makes the part lookups below search among
    // its children.
    if (!xml.node.find_first("test_project")) {
        VEK_LOG(fn, "xmlobj.node.find_first 'test_project' failed");
        return -1;
    }
    if (xml.node.enter() != 0) {
        VEK_LOG(fn, "xmlobj.node.enter failed");
        return -1;
    }
    if (_load_basic(xml, scratch.basic) != 0) {
        VEK_LOG(fn, "util_test_project::_load_basic failed");
        return -1;
    }
    if (_load_service(xml, scratch.service) != 0) {
        VEK_LOG(fn, "util_test_project::_load_service failed");
        return -1;
    }
    if (_load_option(xml, scratch.option) != 0) {
        VEK_LOG(fn, "util_test_project::_load_option failed");
        return -1;
    }
    if (_load_dataflow(xml, scratch.dataflow) != 0) {
        VEK_LOG(fn, "util_test_project::_load_dataflow failed");
        return -1;
    }
    pj = scratch;
    return 0;
}

// Each part is the first child of its name, wherever it stands among its
// siblings; texts read here must not be empty, numbers must be present.
int util_test_project::_load_basic(vekxmlobj& xml, test_project_basic& basic) {
    static const char* const fn = "kelvadorin::util_test_project::_load_basic";
    if (!xml.node.find_first("basic")) {
        VEK_LOG(fn, "xmlobj.node.find_first 'basic' return false");
        return -1;
    }
    if (xml.attr.get_value("name", basic.name, true) != 0 || xml.attr.get_value("ctime", basic.ctime, true) != 0 ||
        xml.attr.get_value("mtime", basic.mtime, true) != 0) {
        VEK_LOG(fn, "xmlobj.attr.get_value failed");
        return -1;
    }
    return 0;
}

int util_test_project::_load_service(vekxmlobj& xml, test_project_service& service) {
    static const char* const fn = "kelvadorin::util_test_project::_load_service";
    if (!xml.node.find_first("service")) {
        VEK_LOG(fn, "xmlobj.node.find_first 'service' return false");
        return -1;
    }
    if (xml.attr.get_value("ipaddr", service.ipaddr, true) != 0 || xml.attr.get_value("port", service.port) != 0) {
        VEK_LOG(fn, "xmlobj.attr.get_value failed");
        return -1;
    }
    return 0;
}

int util_test_project::_load_option(vekxmlobj& xml, test_project_option& option) {
    static const char* const fn = "kelvadorin::util_test_project::_load_option";
    if (!xml.node.find_first("option")) {
        VEK_LOG(fn, "xmlobj.node.find_first 'option' return false");
        return -1;
    }
    // The values are taken as stored: a protocol or tmode outside its enum is not rejected here.
    if (xml.attr.get_value("protocol", option.protocol) != 0 ||
        xml.attr.get_value("concurrent", option.concurrent) != 0 ||
        xml.attr.get_value("tmode", option.tmode) != 0 || xml.attr.get_value("tvalue", option.tvalue) != 0) {
        VEK_LOG(fn, "xmlobj.attr.get_value failed");
        return -1;
    }
    return 0;
}

// A step reads only what its action uses; the rest keeps the reset values.
int util_test_project::_load_dataflow(vekxmlobj& xml, std::vector<dataflow_item>& items) {
    static const char* const fn = "kelvadorin::util_test_project::_load_dataflow";
    if (!xml.node.find_first("dataflow")) {
        VEK_LOG(fn, "xmlobj.node.find_first 'dataflow' return false");
        return -1;
    }
    if (xml.node.enter() != 0) {
        VEK_LOG(fn, "xmlobj.node.enter failed");
        return -1;
    }
    // Steps collect in list and replace items only at the end, so a failed step leaves items as it
    // was. The swap hands over the vector without copying.
    std::vector<dataflow_item> list;
    // find_next continues after the last item found. A dataflow with no item yields an empty list,
    // which is accepted.
    for (bool found = xml.node.find_first("item"); found; found = xml.node.find_next("item")) {
        dataflow_item it;
        // name, action and wtime are required for every action, so a close step needs only these
        // three attributes.
        int rc = xml.attr.get_value("name", it.name, true) != 0 || xml.attr.get_value("action", it.action) != 0 ||
                         xml.attr.get_value("wtime", it.wtime) != 0
                     ? -1
                     : 0;
        if (rc == 0) {
            switch (it.action) {
            case action_send:
                rc = xml.attr.get_value("send_len", it.send_len) != 0 ||
                             xml.attr.get_value("send_file", it.send_file, false) != 0
                         ? -1
                         : 0;
                break;
            case action_receive:
                rc = xml.attr.get_value("recv_mode", it.recv_mode) != 0 ||
                             xml.attr.get_value("recv_len", it.recv_len) != 0 ||
                             xml.attr.get_value("recv_vryfile", it.recv_vryfile, false) != 0 ||
                             xml.attr.get_value("recv_vrylen", it.recv_vrylen) != 0 ||
                             xml.attr.get_value("recv_vryoff", it.recv_vryoff) != 0
                         ? -1
                         : 0;
                break;
            // A close step reads nothing beyond the three common attributes.
            case action_close:
                break;
            case action_jump:
                // The jump target's name must not be empty, but jump_action_count may be 0.
                rc = xml.attr.get_value("jump_action_name", it.jump_action_name, true) != 0 ||
                             xml.attr.get_value("jump_action_count", it.jump_action_count) != 0
                         ? -1
                         : 0;
                break;
            // An unknown action fails at once with its own message, ahead of the generic attribute
            // failure.
            default:
                VEK_LOG(fn, "unknown action '%d'", it.action);
                return -1;
            }
        }
        if (rc != 0) {
            VEK_LOG(fn, "xmlobj.attr.get_value failed");
            return -1;
        }
        list.push_back(it);
    }
    // Leaving dataflow returns the cursor to test_project. A failure here still discards the steps
    // read.
    if (xml.node.leave() != 0) {
        VEK_LOG(fn, "xmlobj.node.leave failed");
        return -1;
    }
    // items now holds exactly the steps read, in file order, and list takes the old contents away.
    items.swap(list);
    return 0;
}

}  // namespace kelvadorin
