/*
 * Holds the SQL for each schema version and moves a database forward through the versions it
 * lacks. `migrate` reads the stored number, refuses a database newer than the program, then
 * applies each later migration in a transaction of its own, together with the new number. The
 * texts build on one another, so version 2 can alter tables that version 1 made. Many rows hang
 * from `networks`, `users` or `devices` by cascading foreign keys, which SQLite by default follows
 * only on a connection that has switched `foreign_keys` on.
 */
#include "control/store/schema.hpp"

#include <array>
#include <string>

namespace quorvel::store {

namespace {

// Version 1: networks with their people, devices, join keys, rules, the
// server-wide settings and the audit trail.
constexpr std::string_view schema_v1 = R"sql(
CREATE TABLE networks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  policy INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  dns TEXT,
  dns_revision INTEGER NOT NULL DEFAULT 0,
  update_channel TEXT NOT NULL DEFAULT 'stable',
  approve_devices INTEGER NOT NULL DEFAULT 0,
  max_device_age_secs INTEGER NOT NULL DEFAULT 0,
  keep_activity_days INTEGER NOT NULL DEFAULT 0,
  reports INTEGER NOT NULL DEFAULT 1,
  reports_log INTEGER NOT NULL DEFAULT 1,
  map_size INTEGER NOT NULL DEFAULT 0,
  relays TEXT NOT NULL DEFAULT '',
  relay_fallback INTEGER NOT NULL DEFAULT 0,
  email_sign_in INTEGER NOT NULL DEFAULT 0,
  owner TEXT,
  range_v4 BLOB NOT NULL,
  range_v6 BLOB NOT NULL
);
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  created_ms INTEGER NOT NULL,
  issuer TEXT,
  subject TEXT,
  UNIQUE (network, email)
);
CREATE TABLE devices (
  id BLOB PRIMARY KEY CHECK (length(id) = 32),
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('agent', 'client')),
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  hostname TEXT,
  os TEXT,
  arch TEXT,
  version TEXT,
  tags TEXT NOT NULL DEFAULT '',
  approved INTEGER NOT NULL DEFAULT 1,
  created_ms INTEGER NOT NULL,
  renewed_ms INTEGER,
  last_seen_ms INTEGER,
  UNIQUE (network, name)
);
CREATE INDEX devices_by_user ON devices(user_id);
CREATE TABLE join_keys (
  hash BLOB PRIMARY KEY CHECK (length(hash) = 32),
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('agent', 'client')),
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  reusable INTEGER NOT NULL,
  user_email TEXT,
  created_by TEXT,
  maker_device BLOB,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER,
  uses INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX join_keys_by_network ON join_keys(network);
CREATE TABLE rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  from_sel TEXT NOT NULL,
  to_sel TEXT NOT NULL,
  allow INTEGER NOT NULL,
  ports TEXT NOT NULL DEFAULT ''
);
CREATE INDEX rules_by_network ON rules(network);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  source BLOB NOT NULL,
  source_name TEXT,
  log INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  time_ms INTEGER NOT NULL,
  peer_name TEXT,
  peer_person TEXT,
  record BLOB NOT NULL,
  sig BLOB NOT NULL,
  hash BLOB NOT NULL,
  chain_ok INTEGER NOT NULL
);
CREATE INDEX audit_by_source ON audit(network, source, log, seq);
CREATE INDEX audit_by_time ON audit(network, time_ms);
)sql";

// Version 2: approval requests and host numbers of devices, company sign-in,
// signed rules, offers, HTTPS, the connection map and accounts for commands.
constexpr std::string_view schema_v2 = R"sql(
ALTER TABLE devices ADD COLUMN again_ms INTEGER;
ALTER TABLE devices ADD COLUMN host INTEGER;
ALTER TABLE devices ADD COLUMN checked INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX devices_by_host ON devices(network, host) WHERE host IS NOT NULL;
CREATE TABLE blocked (
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  email TEXT,
  issuer TEXT,
  subject TEXT
);
CREATE TABLE sso (
  network TEXT PRIMARY KEY REFERENCES networks(id) ON DELETE CASCADE,
  issuer TEXT NOT NULL,
  client_id TEXT NOT NULL,
  client_secret TEXT,
  domains TEXT NOT NULL,
  allow_http INTEGER NOT NULL,
  accept_username INTEGER NOT NULL,
  allow_unverified_email INTEGER NOT NULL,
  allowed_tenants TEXT NOT NULL,
  redirect_port INTEGER NOT NULL,
  domain_hint TEXT
);
CREATE TABLE trust (
  network TEXT PRIMARY KEY REFERENCES networks(id) ON DELETE CASCADE,
  document BLOB NOT NULL,
  directory BLOB NOT NULL
);
CREATE TABLE trust_headers (
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  header BLOB NOT NULL,
  PRIMARY KEY (network, number)
);
CREATE TABLE trust_seals (
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  seal BLOB NOT NULL
);
CREATE INDEX trust_seals_by_number ON trust_seals(network, number);
CREATE TABLE trust_claims (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  claim BLOB NOT NULL
);
CREATE TABLE trust_bindings (
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  device BLOB NOT NULL,
  binding BLOB NOT NULL,
  PRIMARY KEY (network, device)
);
CREATE TABLE subnet_offers (
  device BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  subnet TEXT NOT NULL,
  since_ms INTEGER NOT NULL,
  offered INTEGER NOT NULL DEFAULT 1,
  refused INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device, subnet)
);
CREATE TABLE exit_offers (
  device BLOB PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  since_ms INTEGER NOT NULL,
  offered INTEGER NOT NULL DEFAULT 1,
  refused INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE https (
  device BLOB PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  ask BLOB,
  asked_ms INTEGER,
  certs BLOB,
  given_ms INTEGER,
  given_by BLOB
);
CREATE TABLE https_serving (
  device BLOB PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  serving BLOB NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE TABLE connection_halves (
  sender BLOB NOT NULL,
  connection BLOB NOT NULL,
  other BLOB NOT NULL,
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  half BLOB NOT NULL,
  closed INTEGER NOT NULL DEFAULT 0,
  received_ms INTEGER NOT NULL,
  since_ms INTEGER NOT NULL,
  unknown_ms INTEGER,
  stream INTEGER NOT NULL,
  UNIQUE (sender, connection)
);
CREATE INDEX connection_halves_by_network ON connection_halves(network);
CREATE TABLE connection_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  time_ms INTEGER NOT NULL,
  entry BLOB NOT NULL
);
CREATE INDEX connection_log_by_network ON connection_log(network, time_ms);
CREATE TABLE run_as_policy (
  network TEXT PRIMARY KEY REFERENCES networks(id) ON DELETE CASCADE,
  wire BLOB NOT NULL,
  changed_by TEXT,
  changed_ms INTEGER NOT NULL
);
CREATE TABLE run_as_sealed (
  device BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  account TEXT NOT NULL,
  version INTEGER NOT NULL,
  sealed BLOB NOT NULL,
  PRIMARY KEY (device, account)
);
CREATE TABLE run_as_reports (
  device BLOB PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
  report BLOB NOT NULL
);
)sql";

// Networks made before the map size had a default kept 0, which clients read
// as a control plane that does not know the connection map.
constexpr std::string_view schema_v3 = R"sql(
UPDATE networks SET map_size = 1000 WHERE map_size = 0;
)sql";

// The devices that joined with an invitation of the signed rules, which the
// rules take away only in a later version.
constexpr std::string_view schema_v4 = R"sql(
CREATE TABLE invite_uses (
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  gate BLOB NOT NULL CHECK (length(gate) = 32),
  device BLOB NOT NULL CHECK (length(device) = 32),
  time_ms INTEGER NOT NULL,
  PRIMARY KEY (network, gate, device)
);
)sql";

// The names of removed devices, which stay theirs while the network keeps
// its activity (control/store/devices.cpp). Every way a device row goes
// (removed, refused, its person removed) leaves its name here; a network's
// own end takes its names with it.
constexpr std::string_view schema_v5 = R"sql(
CREATE TABLE removed_names (
  network TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  device BLOB NOT NULL CHECK (length(device) = 32),
  removed_ms INTEGER NOT NULL,
  PRIMARY KEY (network, name)
);
CREATE TRIGGER device_name_kept AFTER DELETE ON devices
WHEN EXISTS (SELECT 1 FROM networks WHERE id = OLD.network)
BEGIN
  INSERT OR REPLACE INTO removed_names (network, name, device, removed_ms)
  VALUES (OLD.network, OLD.name, OLD.id, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER));
END;
)sql";

// Order matters: `migrate` walks this list from front to back, and a text may expect the tables of
// those before it. A schema change goes in as a new entry with the next number; an edit to an
// applied text would reach new databases only, since existing ones skip the versions up to their
// own. The array size must grow with the list, and `latest_schema_version` must agree with the
// last entry. SQLite adds a NOT NULL column to an existing table only with a default that is not
// null, as `checked` in version 2 has.
constexpr std::array<Migration, 5> all_migrations{{
    {1, schema_v1},
    {2, schema_v2},
    {3, schema_v3},
    {4, schema_v4},
    {5, schema_v5},
}};

}  // namespace

// The span points at a constant that lives as long as the program, so a caller may hold on to it.
std::span<const Migration> migrations() { return all_migrations; }

// SQLite keeps `user_version` in the database file and starts it at 0, so a new, empty database
// reads as version 0 and gets all the migrations. No table of the schema records the version.
Result<int> schema_version(sql::Database& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  return *row ? static_cast<int>(stmt->int64(0)) : 0;
}

// A second run finds the latest number and changes nothing. A failure in the middle keeps the
// versions already committed: if version 4 fails on a database that was at 2, it stays at 3 and
// the next run starts again with 4.
Result<void> migrate(sql::Database& db) {
  const int current = QV_TRY(schema_version(db));
  // Checked before any write. This program cannot know what a later version changed, so it stops
  // instead of working on tables it may misread. An equal number passes, and the loop then skips
  // each entry.
  if (current > latest_schema_version())
    return fail("the database has schema version " + std::to_string(current) + ", newer than this program's " +
                std::to_string(latest_schema_version()) + "; use a newer quorvel-control");
  for (const Migration& m : migrations()) {
    // With a stored version of 3, entries 1 to 3 are passed over and 4 and 5 run. The skip is
    // needed because the texts cannot be repeated: a second `CREATE TABLE` for an existing table
    // fails.
    if (m.version <= current) continue;
    // One transaction per version, opened inside the loop. SQLite rolls back table changes as well
    // as row changes, so a text that fails halfway leaves none of its tables behind.
    auto tx = QV_TRY(sql::Transaction::begin(db));
    // A migration may also change rows alone, as version 3 does: it updates the networks that
    // exist at that moment, while the column default of `map_size` stays 0. An insert that leaves
    // the size out therefore still stores 0.
    if (auto r = db.exec(m.sql); !r)
      return fail(std::move(r).error().context("migrating the database to version " + std::to_string(m.version)));
    // The version is a number of ours, never input, so it may be part of the text.
    QV_TRY(db.exec("PRAGMA user_version = " + std::to_string(m.version)));
    // `user_version` is part of the transaction, so the tables and the number become lasting
    // together. Were the number written after the commit, a stop in between would leave the new
    // tables under the old number, and the next run would fail on creating them again.
    QV_TRY(tx.commit());
  }
  return {};
}

}  // namespace quorvel::store
