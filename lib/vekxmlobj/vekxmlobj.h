#pragma once
// One XML document with a position in it, and the small navigation
// vocabulary the plan files are written and read with: load and save a file,
// move to an element path, find, add, enter and leave elements (member node),
// read and write attributes of the current element (member attr).
//
// Files are written as UTF-8 without an XML declaration (unless a loaded
// document declares one), one element per line, no indentation, "\n" line
// ends, attributes in the order they were first set:
//   <conf>
//   <test_project>
//   <basic name="a" ctime="b" mtime="c"/>
//   </test_project>
//   <hash>123</hash>
//   </conf>
// The raw content of an element (node.get_content) is the markup between its
// tags exactly as it stands, so what saveto writes, load gives back byte for
// byte.
//
// A wrapper belongs to the thread that uses it.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include <pugixml.hpp>

namespace vekcppbase {

class vekxmlobj {
public:
    // The document kit: a pugixml tree kept as the markup it stands for, and
    // a position in it made of the current level (the element whose children
    // are visited; at the top, the document) and the current element (one
    // child of that level, or none). Operations report false and leave a
    // short reason in result().
    class _markup {
    public:
        _markup();
        _markup(const _markup&) = delete;
        _markup& operator=(const _markup&) = delete;

        // Reads and parses a file (UTF-8, UTF-16 by its byte-order mark or
        // layout, or the encoding its declaration names); the position goes
        // to the top. A failed load leaves the document as it was.
        bool load(const std::string& path);
        // Writes the document in the encoding it was loaded from (UTF-8 for
        // a document built here), through a temporary file in the target's
        // folder renamed over the target, so a failed save leaves the target
        // as it was. A successful save looks like a write in place: it goes
        // through a symbolic link to the file the link names, is refused
        // for a file that may not be written, and keeps the file's mode
        // (and owner where permitted).
        bool save(const std::string& path);
        // The whole document as UTF-8 markup.
        std::string markup() const;
        const std::string& result() const { return m_result; }

        // To the top of the document, no current element.
        void reset_pos();
        // No current element at the current level.
        void reset_main_pos();
        // The next element of that name after the current element (from the
        // first child when there is none) becomes current.
        bool find_elem(const std::string& name);
        // Adds <name>value</name> (or <name/>) right after the current
        // element, or as the last child; it becomes current.
        bool add_elem(const std::string& name, const std::string& value);
        // The current element becomes the level, with no current element.
        bool into_elem();
        // The parent becomes the level; the element left becomes current.
        bool out_of_elem();
        // The raw markup between the current element's tags.
        bool get_data(std::string& out);
        // A missing attribute (or no current element) reads as "".
        std::string get_attrib(const std::string& name) const;
        bool set_attrib(const std::string& name, const std::string& value);

    private:
        // The markup one node stands for: the loaded text where the node is
        // unchanged since loading, else written out from the tree.
        void _emit(const pugi::xml_node& n, std::string& out) const;
        void _emit_children(const pugi::xml_node& n, std::string& out) const;
        // Offsets in m_text of a loaded, unchanged element: its '<', the
        // start and end of its content and the end of its end tag; false
        // when the element has no loaded text.
        bool _raw_element(const pugi::xml_node& n, size_t& content_begin, size_t& content_end,
                          size_t& end) const;
        // [begin, end) in m_text of any other loaded, unchanged node.
        bool _raw_other(const pugi::xml_node& n, size_t& begin, size_t& end) const;
        bool _is_clean(const pugi::xml_node& n) const;
        // An element and all that contain it no longer match the loaded text.
        void _touch(pugi::xml_node n);

        std::unique_ptr<pugi::xml_document> m_tree;
        pugi::xml_node m_level;
        pugi::xml_node m_current;  // empty: no current element
        // The loaded text as UTF-8, without a byte-order mark; node offsets
        // point into it.
        std::string m_text;
        // Elements changed since loading (pugixml node identities).
        std::unordered_set<const void*> m_touched;
        bool m_changed = false;  // anything changed since loading
        std::string m_encoding;  // file encoding when not UTF-8, else ""
        std::string m_bom;       // byte-order mark the file began with
        std::string m_result;
    };

    // Element access at the wrapper's current level.
    class _node {
    public:
        // Remembers the name, resets the current element and finds the first
        // child of that name at the current level.
        bool find_first(const std::string& name);
        // The next element of that name after the current one.
        bool find_next(const std::string& name);
        int add(const std::string& name, const std::string& value);
        // The raw content of the first child of that name (it becomes
        // current); an element without content is an error.
        int get_content(const std::string& name, std::string& out);
        // Into the current element; appends "/" and m_name to the path.
        int enter();
        // Out to the parent level; cuts the last step off the path.
        int leave();

        std::string m_name;  // name last given to find_first

    private:
        friend class vekxmlobj;
        _node(_markup* doc, std::string* path) : m_doc(doc), m_path(path) {}
        _markup* m_doc;
        std::string* m_path;
    };

    // Attribute access on the current element.
    class _attr {
    public:
        // Missing attributes read as "": an error only when reject_empty.
        int get_value(const std::string& name, std::string& out, bool reject_empty);
        // Numbers: a missing or empty attribute is an error (output
        // untouched); otherwise the C conversion's result, no range check.
        int get_value(const std::string& name, uint64_t& out);  // strtoull
        int get_value(const std::string& name, uint32_t& out);  // 32-bit strtoul
        int get_value(const std::string& name, uint16_t& out);  // low 16 bits of it
        int get_value(const std::string& name, int& out);       // atoi

        int set_value(const std::string& name, const std::string& value);
        int set_value(const std::string& name, uint32_t value);  // "%u"
        int set_value(const std::string& name, int value);       // "%d"
        int set_value(const std::string& name, uint64_t value);  // "%llu"

    private:
        friend class vekxmlobj;
        _attr(_markup* doc, std::string* path) : m_doc(doc), m_path(path) {}
        _markup* m_doc;
        std::string* m_path;
    };

    vekxmlobj();
    vekxmlobj(const vekxmlobj&) = delete;
    vekxmlobj& operator=(const vekxmlobj&) = delete;

    int load(const std::string& path);
    int saveto(const std::string& path);
    // Goes to an element path: absolute ("/conf/test_project", "/" for the
    // top) or relative to the current level; with create, missing elements
    // are added on the way.
    int move(const std::string& path, bool create);

    _node node;
    _attr attr;
    _markup m_doc;
    std::string m_path;  // "/conf/test_project": the elements the current level lies in
};

}  // namespace vekcppbase
