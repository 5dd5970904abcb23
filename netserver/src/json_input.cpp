#include "netserver/json_input.h"

#include <set>
#include <vector>

namespace netserver {

using nlohmann::json;

namespace {

// The library's document builder, with the path of the value being read kept
// beside it, so that an error raised inside a value can name its field.
class PathTrackingSax {
 public:
  explicit PathTrackingSax(json* root) : m_dom(*root, true) {}

  bool null() { return scalar(m_dom.null()); }
  bool boolean(bool v) { return scalar(m_dom.boolean(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(m_dom.number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(m_dom.number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return scalar(m_dom.number_float(v, s)); }
  bool string(json::string_t& v) { return scalar(m_dom.string(v)); }
  bool binary(json::binary_t& v) { return scalar(m_dom.binary(v)); }
  bool start_object(std::size_t n) {
    m_frames.push_back(Frame{false, 0, {}, false, {}});
    return m_dom.start_object(n);
  }
  // A key given twice in one object: the document is refused (which one a
  // reader would take is anybody's guess).
  bool key(json::string_t& k) {
    Frame& f = m_frames.back();
    if (!f.keys.insert(k).second) {
      m_duplicate = json_path(current_path(true), k);
      return false;
    }
    f.key = k;
    f.has_key = true;
    return m_dom.key(k);
  }
  bool end_object() {
    m_frames.pop_back();
    return scalar(m_dom.end_object());
  }
  bool start_array(std::size_t n) {
    m_frames.push_back(Frame{true, 0, {}, false, {}});
    return m_dom.start_array(n);
  }
  bool end_array() {
    m_frames.pop_back();
    return scalar(m_dom.end_array());
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    m_path = current_path(false);
    m_out_of_range = std::is_same_v<Exception, json::out_of_range>;
    m_what = e.what();
    return false;
  }

  bool out_of_range() const { return m_out_of_range; }
  const std::string& duplicate() const { return m_duplicate; }
  const std::string& path() const { return m_path; }
  const std::string& what() const { return m_what; }

 private:
  struct Frame {
    bool array;
    size_t index;  // of the element being read
    std::string key;
    bool has_key;
    std::set<std::string> keys;  // of an object, so far
  };
  // The path of the value being read; without the innermost object's key
  // when `object_only`.
  std::string current_path(bool object_only) const {
    std::string p;
    for (size_t i = 0; i < m_frames.size(); ++i) {
      const Frame& f = m_frames[i];
      if (f.array)
        p = json_path(p, f.index);
      else if (f.has_key && !(object_only && i + 1 == m_frames.size()))
        p = json_path(p, f.key);
    }
    return p;
  }
  // A value is complete: an array holding it moves on to its next element.
  bool scalar(bool ok) {
    if (!m_frames.empty() && m_frames.back().array) ++m_frames.back().index;
    return ok;
  }

  nlohmann::detail::json_sax_dom_parser<json> m_dom;
  std::vector<Frame> m_frames;
  bool m_out_of_range = false;
  std::string m_path, m_what, m_duplicate;
};

// The library's message without its identifier ("[json.exception.parse_error.101] ").
std::string plain(const std::string& what) {
  size_t at = what.find("] ");
  return what.rfind("[json.exception.", 0) == 0 && at != std::string::npos ? what.substr(at + 2) : what;
}

// The number's text in the library's message "number overflow parsing 'X'".
std::string number_text(const std::string& what) {
  size_t a = what.find('\''), b = what.rfind('\'');
  return a != std::string::npos && b > a ? what.substr(a + 1, b - a - 1) : "";
}

}  // namespace

std::string json_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string json_path(const std::string& parent, size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

bool parse_json(const std::string& text, json* out, std::string* error) {
  json j;
  PathTrackingSax sax(&j);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax);
  } catch (const json::exception& e) {  // the builder's own refusals
    *error = std::string("not valid JSON: ") + plain(e.what());
    return false;
  }
  if (!ok) {
    if (!sax.duplicate().empty())
      *error = sax.duplicate() + ": the key is given twice";
    else if (sax.out_of_range())
      *error = (sax.path().empty() ? std::string("the document") : sax.path()) + ": the number " +
               number_text(sax.what()) + " is out of range";
    else
      *error = "not valid JSON: " + plain(sax.what());
    return false;
  }
  *out = std::move(j);
  return true;
}

}  // namespace netserver
