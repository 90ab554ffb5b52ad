/*
 * Turns a method name and a JSON argument list from the page into a typed call on App, and the
 * outcome into a Reply. Call looks the name up in a table built on first use; each entry holds an
 * argument count and a closure, derived from the method's signature, that decodes the arguments,
 * runs the method and encodes its result. The decode and encode overloads are chosen by type, so a
 * bound method with a new parameter or result type needs a matching overload. Bad arguments give
 * an error reply, while an unknown name gives no reply at all.
 */
#include "app/bridge.h"

#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/logger.h"
#include "profiles/profile_json.h"
#include "sshkeys/records.h"

namespace app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decoding of one argument into a parameter type. Error texts name the
// expected type only: an argument may hold a secret.
common::Result<std::string> decode(const json& v, std::string*) {
  // A null argument reads as the empty text. The unnamed pointer parameter only selects the
  // overload and is never read.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return common::Error("expected a text");
  return v.get<std::string>();
}
common::Result<profiles::Profile> decode(const json& v, profiles::Profile*) {
  if (v.is_null()) return profiles::Profile{};
  return profiles::FromJSON(v);
}
// A list of texts (paths); null is the empty list.
common::Result<std::vector<std::string>> decode(const json& v, std::vector<std::string>*) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return common::Error("expected a list of texts");
  out.reserve(v.size());
  for (const json& item : v) {
    // One wrong item refuses the whole list, a null included: null alone is an empty list, but
    // ["a", null] is an error.
    if (!item.is_string()) return common::Error("expected a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}
common::Result<connectapp::SecretInput> decode(const json& v, connectapp::SecretInput*) {
  // Unlike the overloads above, null gets no special treatment here; SecretInputFromJSON decides
  // about it.
  return connectapp::SecretInputFromJSON(v);
}

// Encoding of results.
ordered_json encode(const std::string& v) { return v; }
ordered_json encode(const tunnel::Status& v) { return tunnel::ToJSON(v); }
ordered_json encode(const connectapp::ProfileView& v) { return connectapp::ToJSON(v); }
ordered_json encode(const connectapp::ConnectResult& v) { return connectapp::ToJSON(v); }
ordered_json encode(const connectapp::ConnectionDetails& v) { return connectapp::ToJSON(v); }
ordered_json encode(const connectapp::FileConnectResult& v) { return connectapp::ToJSON(v); }
ordered_json encode(const connectapp::CredentialStoreStatus& v) { return connectapp::ToJSON(v); }
ordered_json encode(const profiles::ConfigListing& v) { return connectapp::ToJSON(v); }
ordered_json encode(const profiles::ImportOutcome& v) { return connectapp::ToJSON(v); }
ordered_json encode(const files::SessionState& v) { return files::ToJSON(v); }
ordered_json encode(const files::Listing& v) { return files::ToJSON(v); }
ordered_json encode(const files::transfer::Transfer& v) { return files::transfer::ToJSON(v); }
ordered_json encode(const sshkeys::Result& v) { return sshkeys::ToJSON(v); }
ordered_json encode(const sshkeys::PublicKeyInfo& v) { return sshkeys::ToJSON(v); }
// Overloads for element types must be declared above these templates: the types live in other
// namespaces, so argument-dependent lookup would not find a later one here.
template <class T>
ordered_json encode(const std::vector<T>& list) {
  // An empty list is [] on the page, never null.
  ordered_json a = ordered_json::array();
  for (const T& item : list) a.push_back(encode(item));
  return a;
}
template <class T>
ordered_json encode(const std::optional<std::vector<T>>& list) {
  // An absent list becomes null, which the page can tell from the [] of an empty one.
  return list ? encode(*list) : ordered_json(nullptr);
}

template <class T>
Reply toReply(common::Result<T> r) {
  if (!r) return Reply{false, nullptr, r.error().Message()};
  return Reply{true, encode(*r), ""};
}
inline Reply toReply(common::Status s) {
  if (!s) return Reply{false, nullptr, s.error().Message()};
  // Success without a value is the default Reply, so the defaults of that type must describe a
  // success.
  return Reply{};
}
// For StartupError, which returns a bare string: even a start-up failure travels as a successful
// result, not as an error reply.
inline Reply toReply(std::string text) { return Reply{true, encode(text), ""}; }

// The closure relies on the caller having compared the argument count with arity first.
struct Method {
  size_t arity = 0;
  std::function<Reply(App&, const json&, std::string_view name)> run;
};

template <class Tuple, size_t... I>
std::optional<std::string> decodeAll(const json& args, Tuple& out, std::index_sequence<I...>) {
  std::optional<std::string> err;
  auto one = [&](auto& slot, size_t index) {
    // Once one argument has failed the rest are skipped, so the error names the first bad one. The
    // comma fold below runs from left to right.
    if (err) return;
    auto decoded = decode(args[index], &slot);
    if (!decoded) {
      // Positions are counted from 1 for the reader: a number as the second text argument gives
      // "argument 2 could not be decoded: expected a text".
      err = common::Format("argument %d could not be decoded: %s", index + 1, decoded.error().Message());
      return;
    }
    slot = std::move(*decoded);
  };
  (one(std::get<I>(out), I), ...);
  (void)one;  // methods without arguments
  return err;
}

template <class R, class... A, class F>
Method makeMethod(F call) {
  return Method{sizeof...(A), [call](App& app, const json& args, std::string_view name) -> Reply {
                  // Decayed types make the tuple own plain values even where a parameter is a
                  // const reference. They are moved into the call afterwards, so they serve one
                  // call only.
                  std::tuple<std::decay_t<A>...> values;
                  if (auto err = decodeAll(args, values, std::index_sequence_for<A...>{})) {
                    return Reply{false, nullptr, common::Format("%s: %s", name, *err)};
                  }
                  return toReply(std::apply([&](auto&... v) { return call(app, std::move(v)...); }, values));
                }};
}

// The parameter types are deduced from the member pointer, so arity and decoding follow a changed
// signature without an edit to the table.
template <class R, class... A>
Method bindMethod(R (App::*fn)(A...)) {
  return makeMethod<R, A...>([fn](App& app, auto&&... v) { return (app.*fn)(std::forward<decltype(v)>(v)...); });
}
// A pointer to a const member is a different type, so StartupError and CredentialStoreStatus need
// this second overload.
template <class R, class... A>
Method bindMethod(R (App::*fn)(A...) const) {
  return makeMethod<R, A...>([fn](App& app, auto&&... v) { return (app.*fn)(std::forward<decltype(v)>(v)...); });
}

const std::vector<std::pair<std::string, Method>>& table() {
  // Built once, on the first call, and not changed afterwards; the language makes that first
  // initialisation safe across threads. The names are what the page calls, so renaming one breaks
  // the page.
  static const std::vector<std::pair<std::string, Method>> methods = {
      {"StartupError", bindMethod(&App::StartupError)},
      {"CredentialStoreStatus", bindMethod(&App::CredentialStoreStatus)},
      {"ListProfiles", bindMethod(&App::ListProfiles)},
      {"SaveProfile", bindMethod(&App::SaveProfile)},
      {"DeleteProfile", bindMethod(&App::DeleteProfile)},
      {"ListSSHConfigHosts", bindMethod(&App::ListSSHConfigHosts)},
      {"ImportSSHConfigHosts", bindMethod(&App::ImportSSHConfigHosts)},
      {"Connect", bindMethod(&App::Connect)},
      {"Disconnect", bindMethod(&App::Disconnect)},
      {"OpenBackup", bindMethod(&App::OpenBackup)},
      {"ConnectionDetails", bindMethod(&App::ConnectionDetails)},
      {"ApproveHostKey", bindMethod(&App::ApproveHostKey)},
      {"ForgetHostKey", bindMethod(&App::ForgetHostKey)},
      {"GenerateSSHKey", bindMethod(&App::GenerateSSHKey)},
      {"PickPrivateKey", bindMethod(&App::PickPrivateKey)},
      {"InspectPublicKey", bindMethod(&App::InspectPublicKey)},
      {"PublicKeySetupCommand", bindMethod(&App::PublicKeySetupCommand)},
      {"CopyPublicKey", bindMethod(&App::CopyPublicKey)},
      {"CopySetupCommand", bindMethod(&App::CopySetupCommand)},
      {"FilesConnect", bindMethod(&App::FilesConnect)},
      {"FilesDisconnect", bindMethod(&App::FilesDisconnect)},
      {"FilesState", bindMethod(&App::FilesState)},
      {"ListLocalFiles", bindMethod(&App::ListLocalFiles)},
      {"ListRemoteFiles", bindMethod(&App::ListRemoteFiles)},
      {"CreateLocalFolder", bindMethod(&App::CreateLocalFolder)},
      {"CreateRemoteFolder", bindMethod(&App::CreateRemoteFolder)},
      {"RenameLocalFile", bindMethod(&App::RenameLocalFile)},
      {"RenameRemoteFile", bindMethod(&App::RenameRemoteFile)},
      {"DeleteLocalFiles", bindMethod(&App::DeleteLocalFiles)},
      {"DeleteRemoteFiles", bindMethod(&App::DeleteRemoteFiles)},
      {"UploadFiles", bindMethod(&App::UploadFiles)},
      {"DownloadFiles", bindMethod(&App::DownloadFiles)},
      {"ListTransfers", bindMethod(&App::ListTransfers)},
      {"CancelTransfer", bindMethod(&App::CancelTransfer)},
      {"CancelTransferBatch", bindMethod(&App::CancelTransferBatch)},
      {"ResolveTransfer", bindMethod(&App::ResolveTransfer)},
      {"ClearTransfers", bindMethod(&App::ClearTransfers)},
  };
  return methods;
}

}  // namespace

std::optional<Reply> Call(App& app, std::string_view method, const nlohmann::json& args) {
  // The hooks and the guard begin with a lower-case letter and stay out of
  // reach even if one were ever put in the table by mistake.
  if (method.empty() || !(method[0] >= 'A' && method[0] <= 'Z')) return std::nullopt;
  for (const auto& [name, m] : table()) {
    if (name != method) continue;
    if (!args.is_array()) return Reply{false, nullptr, common::Format("%s: the arguments must be a list", name)};
    // Must come before run, because decodeAll indexes the list without checking its length. There
    // are no optional arguments: Connect with only an id gives "Connect takes 2 arguments, not 1".
    if (args.size() != m.arity) {
      return Reply{false, nullptr,
                   common::Format("%s takes %d arguments, not %d", name, m.arity, args.size())};
    }
    return m.run(app, args, name);
  }
  // No reply means the name is not callable, which the caller can tell apart from a method that
  // ran and failed.
  return std::nullopt;
}

std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  // Names come out in table order.
  for (const auto& [name, m] : table()) names.push_back(name);
  return names;
}

std::string EncodeReply(const Reply& reply) {
  ordered_json j;
  // Exactly one of the two keys is written, so the page can tell the outcome by which one is
  // present.
  if (reply.ok) {
    j["result"] = reply.result;
  } else {
    j["error"] = reply.error;
  }
  // Writes compact JSON with non-ASCII text left as it is. With the replace handler, bytes that
  // are not valid UTF-8, as a file name may hold, become the replacement character; the default
  // handler would throw and the page would get no answer.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace app
