/*
 * Loads an XML settings file into a pugixml document, answers typed lookups by section element and
 * attribute, and writes changes back to the file atomically. The constructor reads the file. If
 * the file is malformed, it moves the file aside and falls back to the default text, or else to an
 * empty document with a Configuration root. keepFile_ records when the file on disk must not be
 * overwritten. Reads and writes both look at a direct child of the root first and then one level
 * deeper; a write that finds no section appends one with matching indentation and sets modified_.
 * Save writes only while modified_ is set, and it runs again from the destructor.
 */
#include "kiostar/xml_config.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

namespace kiostar {

namespace {

// Keeps whitespace text, comments and processing instructions so that a save
// changes only what was written. Line ends stay as they are (no parse_eol).
constexpr unsigned kParseOptions = pugi::parse_declaration | pugi::parse_doctype | pugi::parse_pi |
                                   pugi::parse_comments | pugi::parse_cdata | pugi::parse_escapes |
                                   pugi::parse_ws_pcdata;

// Builds the "section/attribute" name used in log lines; for example, key("ticket", "prefix")
// gives "ticket/prefix".
std::string key(std::string_view section, std::string_view attribute)
{
    return std::string(section) + "/" + std::string(attribute);
}

// True for an empty string or one made only of spaces, tabs, CR and LF, which is how indentation
// text nodes are recognised.
bool isBlank(const char* text)
{
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n')
            return false;
    return true;
}

// Decimal integer with optional sign and surrounding blanks, within int.
bool parseInteger(std::string_view text, int& out)
{
    // Only spaces and tabs are trimmed. Text that is empty or all blanks gives npos here and is
    // refused.
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    if (begin == std::string_view::npos)
        return false;
    text = text.substr(begin, end - begin + 1);
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        // The bound INT_MAX + 1 lets the magnitude of INT_MIN through: "-2147483648" reaches
        // 2147483648 here and passes the range check once negated, while an unsigned "2147483648"
        // is refused below. Stopping early also keeps long long from overflowing on long digit
        // strings.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    value = negative ? -value : value;
    if (value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace

TXMLConfig::TXMLConfig(std::string fileName, std::string_view defaultText) : fileName_(std::move(fileName))
{
    std::string data;
    // A missing file (ENOENT) is not a problem: the empty document is used and the first Save
    // creates the file. Any other read error sets keepFile_, so Save never writes over a file that
    // exists but could not be read.
    if (!kv::readFile(fileName_, data)) {
        if (errno != ENOENT) {
            loadProblem_ = "cannot read configuration " + fileName_ + ": " + std::strerror(errno);
            kv::log::error(loadProblem_);
            keepFile_ = true;
        }
        useEmptyDocument();
        return;
    }
    std::string problem;
    if (parse(data, problem))
        return;

    // Not well-formed: keep the operator's file to be looked at and go on
    // with the default settings, written so the next start finds them.
    std::string keptAs = kv::keepAside(fileName_);
    loadProblem_ = "configuration " + fileName_ + " is not well-formed (" + problem + "); " +
                   (keptAs.empty() ? "it could not be moved aside" : "kept as " + keptAs) +
                   ", default settings used";
    kv::log::error(loadProblem_);
    std::string defaultProblem;
    // Without default text that parses, the empty Configuration document is used instead.
    if (defaultText.empty() || !parse(std::string(defaultText), defaultProblem)) {
        useEmptyDocument();
        return;
    }
    // If the broken file could not be moved aside, it stays in place and keepFile_ blocks saving
    // over it. Otherwise the defaults are written at once.
    if (keptAs.empty()) {
        keepFile_ = true;
    } else {
        if (auto written = kv::writeFileAtomic(fileName_, defaultText); !written)
            kv::log::error("cannot write default configuration: " + written.message);
    }
}

TXMLConfig::~TXMLConfig()
{
    Save();
}

// Parses into a local document, so doc_ is replaced only on success and a failure leaves the
// current tree as it was. Input that parses but holds no element, such as a lone declaration, is
// refused with "no root element".
bool TXMLConfig::parse(const std::string& data, std::string& problem)
{
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(data.data(), data.size(), kParseOptions, pugi::encoding_utf8);
    if (!result || !doc.document_element()) {
        problem = result ? "no root element"
                         : std::string(result.description()) + " at byte " + std::to_string(result.offset);
        return false;
    }
    doc_.reset(doc);
    // The line end is CRLF if any CRLF occurs or if the text has no newline at all, and LF
    // otherwise. For example, "<a/>" gives "\r\n" and "<a>\n</a>" gives "\n". Later saves and new
    // sections use it.
    eol_ = data.find("\r\n") != std::string::npos || data.find('\n') == std::string::npos ? "\r\n" : "\n";
    return true;
}

void TXMLConfig::useEmptyDocument()
{
    // eol_ is not touched here, so it keeps whatever value it held before.
    doc_.reset();
    pugi::xml_node declaration = doc_.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    doc_.append_child("Configuration");
}

// Finds a section one level down: the first root child with children whose child element has the
// name. For example, <Configuration><Group><ticket/></Group></Configuration> yields ticket for
// "ticket". Earlier groups win.
pugi::xml_node TXMLConfig::nestedSection(std::string_view section) const
{
    const std::string name(section);
    for (pugi::xml_node child : root().children()) {
        if (!child.first_child())
            continue;
        if (pugi::xml_node found = child.child(name.c_str()))
            return found;
    }
    return {};
}

// Order: the attribute on a top-level section element, then the same attribute on the nested
// section (or on the top element again when there is no nested one), then the default. An
// attribute that is present but empty returns "".
std::string TXMLConfig::ReadString(std::string_view section, std::string_view attribute,
                                   std::string_view defaultValue) const
{
    const std::string name(section), attr(attribute);
    pugi::xml_node top = root().child(name.c_str());
    if (top && top.attribute(attr.c_str()))
        return top.attribute(attr.c_str()).value();
    pugi::xml_node node = nestedSection(section);
    if (!node)
        node = top;
    if (node && node.attribute(attr.c_str()))
        return node.attribute(attr.c_str()).value();
    return std::string(defaultValue);
}

int TXMLConfig::ReadInteger(std::string_view section, std::string_view attribute, int defaultValue) const
{
    // The default is passed as text, so a missing setting parses back to itself without a warning.
    // For example, code-length="abc" with default 0 logs a warning and gives 0, while " 12 " gives
    // 12.
    const std::string text = ReadString(section, attribute, std::to_string(defaultValue));
    int value = 0;
    if (parseInteger(text, value))
        return value;
    // A bad value must not stop the terminal: the setting keeps its default.
    kv::log::warning("setting " + key(section, attribute) + " is not an integer; default " +
                     std::to_string(defaultValue) + " used");
    return defaultValue;
}

bool TXMLConfig::ReadBool(std::string_view section, std::string_view attribute, bool defaultValue) const
{
    // Any nonzero integer reads as true. Words such as "true" are not integers, so they log a
    // warning and give the default.
    return ReadInteger(section, attribute, defaultValue ? 1 : 0) != 0;
}

// A new section goes last under the root, on a line of its own with the
// indentation of the sections before it.
pugi::xml_node TXMLConfig::appendSection(std::string_view section)
{
    const std::string name(section);
    pugi::xml_node r = root();
    pugi::xml_node last = r.last_child();
    // When the root ends with a blank text node (the break before the closing tag), the new
    // element goes before it. It is preceded by a copy of the text found before the last existing
    // element, or by eol_ plus two spaces. For example, "\n  <a/>\n" becomes "\n  <a/>\n
    // <new/>\n".
    if (last.type() == pugi::node_pcdata && isBlank(last.value())) {
        std::string indent = eol_ + "  ";
        for (pugi::xml_node n = last.previous_sibling(); n; n = n.previous_sibling()) {
            if (n.type() != pugi::node_element)
                continue;
            pugi::xml_node before = n.previous_sibling();
            if (before.type() == pugi::node_pcdata && isBlank(before.value()))
                indent = before.value();
            break;
        }
        r.insert_child_before(pugi::node_pcdata, last).set_value(indent.c_str());
        return r.insert_child_before(name.c_str(), last);
    }
    // An empty root gets an indented element on its own line followed by a line break, so the
    // closing tag moves to a line of its own.
    if (!r.first_child()) {
        r.append_child(pugi::node_pcdata).set_value((eol_ + "  ").c_str());
        pugi::xml_node node = r.append_child(name.c_str());
        r.append_child(pugi::node_pcdata).set_value(eol_.c_str());
        return node;
    }
    // A root whose last child is not blank text gets the element appended with no whitespace.
    return r.append_child(name.c_str());
}

void TXMLConfig::WriteString(std::string_view section, std::string_view attribute, std::string_view value)
{
    // Writing a value that is already readable (also from a nested section) changes nothing and
    // leaves modified_ unset. Because the comparison uses an empty default, writing "" to a
    // missing attribute is skipped as well.
    if (ReadString(section, attribute, {}) == value)
        return;
    const std::string name(section), attr(attribute), text(value);
    // The target follows the read order: the top-level section, then the nested one, and only then
    // a new section.
    pugi::xml_node node = root().child(name.c_str());
    if (!node)
        node = nestedSection(section);
    if (!node)
        node = appendSection(section);
    pugi::xml_attribute a = node.attribute(attr.c_str());
    if (!a)
        a = node.append_attribute(attr.c_str());
    a.set_value(text.c_str());
    modified_ = true;
}

void TXMLConfig::WriteInteger(std::string_view section, std::string_view attribute, int value)
{
    WriteString(section, attribute, std::to_string(value));
}

void TXMLConfig::WriteBool(std::string_view section, std::string_view attribute, bool value)
{
    WriteInteger(section, attribute, value ? 1 : 0);
}

std::string TXMLConfig::text() const
{
    // pugixml drops the line breaks between top-level nodes: each goes on a
    // line of its own, as in the file.
    std::ostringstream out;
    // format_raw prints each node with the whitespace text kept by parse_ws_pcdata, so the
    // indentation comes out as it was read.
    for (pugi::xml_node node : doc_.children()) {
        node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
        out << eol_;
    }
    return out.str();
}

bool TXMLConfig::Save()
{
    // An unchanged document counts as saved, and nothing is written.
    if (!modified_)
        return true;
    if (keepFile_) {
        saveError_ = "configuration " + fileName_ + " not saved: the file that could not be read is left as it is";
        kv::log::error(saveError_);
        return false;
    }
    kv::WriteResult written = kv::writeFileAtomic(fileName_, text());
    // On failure modified_ stays set, so a later Save, or the destructor, tries again.
    if (!written) {
        saveError_ = "cannot save configuration: " + written.message;
        kv::log::error(saveError_);
        return false;
    }
    saveError_.clear();
    modified_ = false;
    return true;
}

} // namespace kiostar
