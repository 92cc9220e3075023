/*
 * Keeps JSON answer bodies as ready-made strings, so that tests can serve them without building
 * documents. Raw literals leave the quotes unescaped, and the line breaks inside them fall between
 * JSON members, where whitespace has no meaning. The bodies describe one consistent setup: the
 * device and tunnel share a device id, the device and account share a subject, and the leases end
 * at the same second.
 */
#pragma once

// Answers of the service as the tests serve them.

#include <string>

namespace samples {

inline const std::string device = R"({"id":"7f1c9f5e-0d2a-4a8e-9a53-2f3b1c6d8e90","subject":"user-1","name":"Work Mac",
  "status":"active","enforcement":"applied","createdAt":1700000000,"leaseExpiresAt":1800000000,"receivedBytes":10,
  "sentBytes":20,"platform":"macos","appVersion":"1.0.0"})";
inline const std::string account = R"({"subject":"user-1","access":"active","role":"user","deviceLimit":5,
  "deviceCount":1,"grantExpiresAt":1800000000,"grantSource":"promo","accessSource":"promo"})";
// The deviceID must stay equal to the id in the device sample if a test is to treat the two as one
// device.
inline const std::string tunnel = R"({"deviceID":"7f1c9f5e-0d2a-4a8e-9a53-2f3b1c6d8e90","revision":3,
  "serverPublicKey":"c2VydmVy","endpointAddress":"198.51.100.7","endpointPort":51820,"ipv4Address":"10.8.0.2",
  "ipv6Address":"fd00::2","dnsServers":["10.8.0.1"],"mtu":1380,"leaseExpiresAt":1800000000})";
inline const std::string vless = R"({"serverAddress":"198.51.100.8","serverPort":443,"serverName":"cdn.example",
  "publicKey":"cHVibGlj","shortId":"ab12","uuid":"0b8e2a54-7c1d-4f3e-8a90-1c2d3e4f5a6b","flow":"xtls-rprx-vision",
  "fingerprint":"chrome","leaseExpiresAt":1800000000})";
inline const std::string promo = R"({"id":"promo-1","name":"Spring","expiresAt":1800000000,"accessMonths":1,
  "maxUses":100,"usedCount":3,"deviceLimit":3,"disabled":false,"createdAt":1700000000})";
// The team sits under ownedTeam with one member inside it; memberOf and the plan members are left
// out, which decoding treats as absent.
inline const std::string teamState = R"({"billingEnabled":true,"hasPersonalSubscription":false,
  "ownedTeam":{"id":"team-1","name":"Ops","seatLimit":5,"status":"active","paidUntil":1,"accessUntil":2,
  "currentPeriodEnd":3,"cancelAtPeriodEnd":false,"inviteCode":"JOIN-1","canManageBilling":true,
  "members":[{"subject":"user-2","displayName":"Ann","role":"member","joinedAt":1,"deviceCount":1,"deviceLimit":2}]}})";
// Dates here are text in whole seconds ending in Z, unlike the integer times of the other samples.
inline const std::string blogPost = R"({"title":"Split routing","slug":"split-routing","locale":"en",
  "category":"routing","summary":"s","body":"b","seoTitle":"t","description":"d","searchIntent":"i","author":"Velko",
  "authorType":"Organization","authorUrl":"https://velkovpn.com","coverUrl":"https://velkovpn.com/c.png",
  "coverAlt":"a","translationGroup":"g","editorNotes":"","status":"ready","id":"post-1",
  "createdAt":"2026-03-01T12:00:00Z","editedAt":"2026-03-02T08:30:00Z"})";
inline const std::string error = R"({"code":"device_limit","message":"Too many devices","hint":"remove one"})";

}  // namespace samples
