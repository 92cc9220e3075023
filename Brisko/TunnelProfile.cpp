/*
 * Checks, compares and converts the two kinds of tunnel profile. Decoding and validation are
 * separate steps: fromJson only builds the object, and validate must then be called to judge its
 * contents, throwing TunnelProfileException at the first rule that fails. Lease expiry is tested
 * last in both validate methods, so a profile that is malformed and also out of date reports
 * invalid, not expired. sameTunnel leaves the lease out, so a renewal alone does not look like a
 * different tunnel.
 */
#include "Brisko/TunnelProfile.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "Brisko/Brand.h"
#include "Brisko/ModelJson.h"
#include "Brisko/VPNIPAddress.h"
#include "api/runtime/Coding.h"

// A specialization must be declared before anything would instantiate the general template, so
// this stands ahead of the conversions below.
template <>
struct api::EnumTable<Brisko::TunnelProfileError> {
    using enum Brisko::TunnelProfileError;
    // A new error needs a row here and a larger array size. The texts also appear in JSON and in
    // the exception's message, so changing one changes both.
    static constexpr std::array<std::pair<Brisko::TunnelProfileError, std::string_view>, 2> cases{{
        {invalid, "invalid"},
        {expired, "expired"},
    }};
};

namespace Brisko {
namespace {

[[noreturn]] void raise(TunnelProfileError error) { throw TunnelProfileException(error); }

// Throwing ends the validation, so later lines may rely on earlier conditions, such as
// dereferencing an optional that was just required.
void require(bool condition) {
    if (!condition) raise(TunnelProfileError::invalid);
}

// An empty vector counts as all zero. Both callers test for 32 bytes first.
bool allZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// Text that does not parse as an address gives false, just as a non-public address does.
bool isPublicAddress(const std::string& text) {
    const auto address = VPNIPAddress::parse(text);
    return address && address->isPublicDestination();
}

// Whole seconds suffice: for an integral lease end, now >= lease exactly when
// the second that now lies in is >= lease, so fractions of the current second
// count without converting the lease into the clock's finer (and narrower)
// unit.
void requireUnexpired(std::chrono::system_clock::time_point now, std::int64_t leaseExpiresAt) {
    const auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // The end itself is already expired. With a lease end of 1000, a time of 999.9 floors to 999
    // and passes, while 1000.0 throws.
    if (second >= leaseExpiresAt) raise(TunnelProfileError::expired);
}

// The whole text must consist of these characters; a trailing line break is
// refused too, since the value ends up in the engine's configuration.
template <class Predicate>
bool allCharacters(std::string_view text, Predicate predicate) {
    // Empty text passes, so callers check for emptiness themselves. The cast keeps bytes above 127
    // positive, so they fall outside the ASCII ranges instead of turning negative.
    return std::all_of(text.begin(), text.end(), [&](char c) { return predicate(static_cast<unsigned char>(c)); });
}

// Explicit ASCII ranges keep the result independent of the locale. Colons are refused, so an IPv6
// literal cannot pass as a server name.
bool isServerNameCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isLowerHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// REALITY keys come unpadded in the URL-safe alphabet or padded in the
// standard one; both must decode to 32 bytes that are not all zero.
bool isRealityKey(std::string key) {
    // The key is a copy, so it can be rewritten into the standard alphabet. A 43-character key
    // then gains one '=' to make 44, or 11 groups of four; these stand for 33 bytes less one for
    // the padding, giving 32.
    std::replace(key.begin(), key.end(), '-', '+');
    std::replace(key.begin(), key.end(), '_', '/');
    while (key.size() % 4 != 0) key.push_back('=');
    const auto bytes = decodeBase64(key);
    return bytes && bytes->size() == 32 && !allZero(*bytes);
}

}  // namespace

std::string_view toString(TunnelProfileError error) { return api::rawValue(error); }

std::optional<TunnelProfileError> tunnelProfileErrorFromString(std::string_view text) {
    return api::fromRawValue<TunnelProfileError>(text);
}

void to_json(nlohmann::json& json, TunnelProfileError error) { json = std::string(toString(error)); }
void to_json(nlohmann::ordered_json& json, TunnelProfileError error) { json = std::string(toString(error)); }

namespace modeljson {

// The two failures stay distinct: a value that is not a string is a type mismatch, while a string
// that names no error is corrupted data.
TunnelProfileError ValueDecoder<TunnelProfileError>::decode(const nlohmann::json& value) {
    if (!value.is_string()) throwTypeMismatch("a string", value);
    const auto& text = value.get_ref<const std::string&>();
    const auto error = tunnelProfileErrorFromString(text);
    if (!error) throwDataCorrupted("Cannot initialize TunnelProfileError from invalid String value " + text);
    return *error;
}

}  // namespace modeljson

// what() gives the error's text, and the enum value is kept beside it so that code need not
// compare strings.
TunnelProfileException::TunnelProfileException(TunnelProfileError error)
    : std::runtime_error(std::string(toString(error))), error_(error) {}

// With requireUnexpiredLease false, a profile whose lease has ended can still pass; every other
// rule applies either way.
void TunnelProfile::validate(std::chrono::system_clock::time_point now, bool requireUnexpiredLease) const {
    require(revision != 0);

    const auto key = decodeBase64(serverPublicKey);
    require(key && key->size() == 32);
    require(!allZero(*key));
    // Encoding the bytes again admits just one spelling of each key. In 44 characters the last one
    // before '=' carries four bits of the key and two spare bits, so a tolerant decoder could
    // accept several spellings. sameTunnel compares the text, and this makes that equal to
    // comparing the keys of validated profiles.
    require(encodeBase64(*key) == serverPublicKey);

    require(isPublicAddress(endpointAddress));
    require(endpointPort != 0);
    // Both bounds are allowed: 1280 and 1420 pass, 1279 and 1421 fail.
    require(mtu >= 1280 && mtu <= 1420);

    const auto ipv4 = VPNIPAddress::parse(ipv4Address);
    // The null test comes first because isV4 may be asked only of an address that parsed. The IPv6
    // check below follows the same order.
    require(ipv4 && ipv4->isV4());
    const auto ipv6 = VPNIPAddress::parse(ipv6Address);
    require(ipv6 && !ipv6->isV4());
    // The engine's own tunnel network must stay free for its interface and DNS.
    for (const auto* address : {&*ipv4, &*ipv6}) {
        // Each address is held against both networks, so the loop need not know its family.
        require(!address->isInSubnet(Brand::networkTunnelNetworkIPv4));
        require(!address->isInSubnet(Brand::networkTunnelNetworkIPv6));
    }

    // One to three servers. Unlike the endpoint, they need only parse as addresses and are not
    // required to be public.
    require(!dnsServers.empty() && dnsServers.size() <= 3);
    for (const auto& server : dnsServers) require(VPNIPAddress::parse(server).has_value());

    if (requireUnexpiredLease) requireUnexpired(now, leaseExpiresAt);
}

// revision is left out along with leaseExpiresAt, so a new revision with the same connection
// values is still the same tunnel. Addresses are compared as text and DNS servers in order, so
// another spelling of an IPv6 address or a reordered list counts as a change.
bool TunnelProfile::sameTunnel(const TunnelProfile& other) const {
    return deviceID == other.deviceID && serverPublicKey == other.serverPublicKey &&
           endpointAddress == other.endpointAddress && endpointPort == other.endpointPort &&
           ipv4Address == other.ipv4Address && ipv6Address == other.ipv6Address && dnsServers == other.dnsServers &&
           mtu == other.mtu;
}

nlohmann::ordered_json TunnelProfile::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["deviceID"] = deviceID.toString();
    json["revision"] = revision;
    json["serverPublicKey"] = serverPublicKey;
    json["endpointAddress"] = endpointAddress;
    json["endpointPort"] = endpointPort;
    json["ipv4Address"] = ipv4Address;
    json["ipv6Address"] = ipv6Address;
    json["dnsServers"] = dnsServers;
    json["mtu"] = mtu;
    json["leaseExpiresAt"] = leaseExpiresAt;
    return json;
}

// Every member is required, unlike in SitePreferences::fromJson, so an incomplete profile fails
// here instead of gaining defaults.
TunnelProfile TunnelProfile::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    TunnelProfile profile;
    profile.deviceID = reader.required<platform::UUID>("deviceID");
    profile.revision = reader.required<std::uint64_t>("revision");
    profile.serverPublicKey = reader.required<std::string>("serverPublicKey");
    profile.endpointAddress = reader.required<std::string>("endpointAddress");
    profile.endpointPort = reader.required<std::uint16_t>("endpointPort");
    profile.ipv4Address = reader.required<std::string>("ipv4Address");
    profile.ipv6Address = reader.required<std::string>("ipv6Address");
    profile.dnsServers = reader.required<std::vector<std::string>>("dnsServers");
    profile.mtu = reader.required<std::uint16_t>("mtu");
    profile.leaseExpiresAt = reader.required<std::int64_t>("leaseExpiresAt");
    return profile;
}

void VlessProfile::validate(std::chrono::system_clock::time_point now, bool requireUnexpiredLease) const {
    require(isPublicAddress(serverAddress));
    require(serverPort != 0);
    // The emptiness test is needed because allCharacters accepts empty text. A name of 253
    // characters passes and one of 254 fails.
    require(!serverName.empty() && serverName.size() <= 253);
    require(allCharacters(serverName, isServerNameCharacter));
    // 32 bytes take 43 base64 characters without padding and 44 with it. This tests the length
    // only; isRealityKey below judges the alphabet and the decoded bytes.
    require(publicKey.size() == 43 || publicKey.size() == 44);
    // One to sixteen digits; upper-case hex is refused, so each value has a single letter case
    // when sameTunnel compares it.
    require(!shortId.empty() && shortId.size() <= 16 && allCharacters(shortId, isLowerHexDigit));
    // Flow and fingerprint must each equal one fixed value. A profile naming another is refused,
    // not adjusted.
    require(flow == requiredFlow);
    require(fingerprint == requiredFingerprint);
    require(isRealityKey(publicKey));
    if (requireUnexpiredLease) requireUnexpired(now, leaseExpiresAt);
}

// The public key is compared as text, so its padded and unpadded forms count as different,
// although validate accepts both.
bool VlessProfile::sameTunnel(const VlessProfile& other) const {
    return serverAddress == other.serverAddress && serverPort == other.serverPort && serverName == other.serverName &&
           publicKey == other.publicKey && shortId == other.shortId && uuid == other.uuid && flow == other.flow &&
           fingerprint == other.fingerprint;
}

nlohmann::ordered_json VlessProfile::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["serverAddress"] = serverAddress;
    json["serverPort"] = serverPort;
    json["serverName"] = serverName;
    json["publicKey"] = publicKey;
    json["shortId"] = shortId;
    json["uuid"] = uuid.toString();
    json["flow"] = flow;
    json["fingerprint"] = fingerprint;
    json["leaseExpiresAt"] = leaseExpiresAt;
    return json;
}

// Nothing here compares flow or fingerprint with the required values; a profile with others
// decodes and fails later in validate.
VlessProfile VlessProfile::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    VlessProfile profile;
    profile.serverAddress = reader.required<std::string>("serverAddress");
    profile.serverPort = reader.required<std::uint16_t>("serverPort");
    profile.serverName = reader.required<std::string>("serverName");
    profile.publicKey = reader.required<std::string>("publicKey");
    profile.shortId = reader.required<std::string>("shortId");
    profile.uuid = reader.required<platform::UUID>("uuid");
    profile.flow = reader.required<std::string>("flow");
    profile.fingerprint = reader.required<std::string>("fingerprint");
    profile.leaseExpiresAt = reader.required<std::int64_t>("leaseExpiresAt");
    return profile;
}

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the profiles'
// namespace. Assigning to plain json sorts the members by name, while the ordered_json overloads
// keep toJson's order.
void to_json(nlohmann::json& json, const TunnelProfile& profile) { json = profile.toJson(); }
void to_json(nlohmann::ordered_json& json, const TunnelProfile& profile) { json = profile.toJson(); }
void to_json(nlohmann::json& json, const VlessProfile& profile) { json = profile.toJson(); }
void to_json(nlohmann::ordered_json& json, const VlessProfile& profile) { json = profile.toJson(); }

}  // namespace Brisko
