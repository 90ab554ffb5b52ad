#include "profiles/profile_json.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace profiles {
namespace {

enum class FieldType { Text, Integer };

struct Field {
  const char* key;
  FieldType type;
  std::string Profile::*text;
  std::int64_t Profile::*integer;
};

// The keys in the order they are written.
const Field kFields[] = {
    {"id", FieldType::Text, &Profile::ID, nullptr},
    {"name", FieldType::Text, &Profile::Name, nullptr},
    {"type", FieldType::Text, &Profile::Type, nullptr},
    {"sshHost", FieldType::Text, &Profile::SSHHost, nullptr},
    {"sshPort", FieldType::Integer, nullptr, &Profile::SSHPort},
    {"username", FieldType::Text, &Profile::Username, nullptr},
    {"authMethod", FieldType::Text, &Profile::AuthMethod, nullptr},
    {"privateKeyPath", FieldType::Text, &Profile::PrivateKeyPath, nullptr},
    {"remoteHost", FieldType::Text, &Profile::RemoteHost, nullptr},
    {"remotePort", FieldType::Integer, nullptr, &Profile::RemotePort},
    {"localPort", FieldType::Integer, nullptr, &Profile::LocalPort},
    {"connectTimeoutSec", FieldType::Integer, nullptr, &Profile::ConnectTimeoutSec},
    {"keepaliveSec", FieldType::Integer, nullptr, &Profile::KeepaliveSec},
    {"maxReconnects", FieldType::Integer, nullptr, &Profile::MaxReconnects},
    {"jumpProfileId", FieldType::Text, &Profile::JumpProfileID, nullptr},
};

// Left out when empty, so a file of direct connections reads as it did
// before jump hosts.
bool optional(const Field& f) { return f.text == &Profile::PrivateKeyPath || f.text == &Profile::JumpProfileID; }

// A key matches its exact spelling first, then any letter case.
const Field* findField(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : kFields) {
    if (common::EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

template <class Json>
std::string kindOf(const Json& v) {
  if (v.is_number_float()) return "a number with a fraction";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

template <class Json>
common::Result<Profile> fromJSON(const Json& value) {
  if (!value.is_object()) return common::Error("a profile must be an object, not " + kindOf(value));
  Profile p;
  // Object members are visited in document order, so of two keys that differ
  // only in letter case the later one wins.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* f = findField(it.key());
    const Json& v = it.value();
    if (f == nullptr || v.is_null()) continue;
    if (f->type == FieldType::Text) {
      if (!v.is_string()) return common::Error(common::Quote(f->key) + " must be a string, not " + kindOf(v));
      p.*(f->text) = v.template get<std::string>();
      continue;
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      p.*(f->integer) = v.template get<std::int64_t>();
    } else if (v.is_number_unsigned() &&
               v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      p.*(f->integer) = static_cast<std::int64_t>(v.template get<std::uint64_t>());
    } else if (v.is_number_unsigned()) {
      return common::Error(common::Quote(f->key) + " is out of range");
    } else {
      return common::Error(common::Quote(f->key) + " must be an integer, not " + kindOf(v));
    }
  }
  return p;
}

// Decodes one UTF-8 sequence at s[i]; its length, or 0 when it is invalid.
size_t runeLen(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  char32_t min = 0;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// A JSON string. "<", ">" and "&" are escaped so that the text is safe to
// embed in HTML; U+2028 and U+2029 so that it is safe inside a script.
void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = runeLen(s, i, r);
    if (n == 0) {
      // A file the reader would refuse must never be written.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

nlohmann::ordered_json ToJSON(const Profile& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Field& f : kFields) {
    if (f.type == FieldType::Text) {
      if (optional(f) && (p.*(f.text)).empty()) continue;
      out[f.key] = p.*(f.text);
    } else {
      out[f.key] = p.*(f.integer);
    }
  }
  return out;
}

common::Result<Profile> FromJSON(const nlohmann::json& value) { return fromJSON(value); }
common::Result<Profile> FromJSON(const nlohmann::ordered_json& value) { return fromJSON(value); }

std::string EncodeFile(const std::vector<Profile>& list) {
  std::string out = "{\n  \"profiles\": [";
  if (list.empty()) return out + "]\n}\n";
  for (size_t i = 0; i < list.size(); ++i) {
    out += i == 0 ? "\n    {" : ",\n    {";
    bool first = true;
    for (const Field& f : kFields) {
      if (f.type == FieldType::Text && optional(f) && (list[i].*(f.text)).empty()) continue;
      out += first ? "\n      " : ",\n      ";
      first = false;
      writeString(out, f.key);
      out += ": ";
      if (f.type == FieldType::Text) {
        writeString(out, list[i].*(f.text));
      } else {
        out += std::to_string(list[i].*(f.integer));
      }
    }
    out += "\n    }";
  }
  out += "\n  ]\n}\n";
  return out;
}

common::Result<std::vector<Profile>> DecodeFile(std::string_view data) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    return common::Error(e.what());
  }
  if (!doc.is_object()) return common::Error("the top level must be an object, not " + kindOf(doc));
  std::vector<Profile> list;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!common::EqualFold(it.key(), "profiles")) continue;
    const nlohmann::ordered_json& arr = it.value();
    list.clear();
    if (arr.is_null()) continue;
    if (!arr.is_array()) return common::Error("\"profiles\" must be an array, not " + kindOf(arr));
    for (size_t i = 0; i < arr.size(); ++i) {
      if (arr[i].is_null()) {
        list.emplace_back();
        continue;
      }
      auto p = fromJSON(arr[i]);
      if (!p) return common::Wrap(std::move(p).error(), "profile " + std::to_string(i + 1));
      list.push_back(std::move(*p));
    }
  }
  return list;
}

}  // namespace profiles
