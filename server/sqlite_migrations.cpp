// The SQLite store's schema, step by step.
#include "server/store_migrations.h"

namespace korvante::server {
namespace {

// Each entry moves the schema one version forward; entry i makes version i + 1. Never edit an
// entry that has shipped: add a new one.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE companies (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  slug TEXT NOT NULL UNIQUE,
  company_email TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  industry TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  receipt_seq INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL
);
CREATE TABLE users (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  company_id TEXT REFERENCES companies(id) ON DELETE CASCADE,
  username TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE INDEX users_company ON users(company_id);
CREATE TABLE sessions (
  token_digest BLOB PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_expiry ON sessions(expires_ms);
CREATE TABLE images (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  content_type TEXT NOT NULL,
  data BLOB NOT NULL
);
CREATE INDEX images_company ON images(company_id);
CREATE TABLE products (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sku TEXT NOT NULL,
  category TEXT NOT NULL,
  quantity INTEGER NOT NULL CHECK (quantity >= 0),
  price_kobo INTEGER NOT NULL CHECK (price_kobo >= 0),
  description TEXT NOT NULL DEFAULT '',
  image_id TEXT REFERENCES images(id) ON DELETE SET NULL,
  created_ms INTEGER NOT NULL
);
CREATE INDEX products_company ON products(company_id, seq);
CREATE TABLE sales (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  receipt_seq INTEGER NOT NULL,
  receipt_no TEXT NOT NULL,
  product_id TEXT REFERENCES products(id) ON DELETE SET NULL,
  product_name TEXT NOT NULL,
  product_sku TEXT NOT NULL,
  quantity_sold INTEGER NOT NULL CHECK (quantity_sold > 0),
  unit_price_kobo INTEGER NOT NULL,
  total_kobo INTEGER NOT NULL,
  customer_name TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL
);
CREATE INDEX sales_company ON sales(company_id, receipt_seq, seq);
CREATE INDEX sales_product ON sales(product_id);
)sql",
    R"sql(
ALTER TABLE companies ADD COLUMN data_version INTEGER NOT NULL DEFAULT 0;
CREATE TABLE sign_in_failures (
  key TEXT PRIMARY KEY,
  count INTEGER NOT NULL,
  last_failure_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX sign_in_failures_age ON sign_in_failures(last_failure_ms);
)sql",
    // The keys of sales, with the answer each one got.
    R"sql(
CREATE TABLE sale_keys (
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  digest BLOB NOT NULL,
  answer TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY (company_id, key)
) WITHOUT ROWID;
CREATE INDEX sale_keys_age ON sale_keys(company_id, created_ms);
)sql",
    // The sales list read in the index's order, without a sort; an image's product found by
    // its index when the image goes.
    R"sql(
DROP INDEX sales_company;
CREATE INDEX sales_company ON sales(company_id, receipt_seq DESC, seq);
CREATE INDEX products_image ON products(image_id);
)sql",
    // The keys of sales in the order they came, so that those that have run out are removed
    // from the front and new ones are added at the end; found by a small index. From here the
    // answer kept may be its short form, which earlier builds cannot read.
    R"sql(
CREATE TABLE sale_keys_by_age (
  seq INTEGER PRIMARY KEY,
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  digest BLOB NOT NULL,
  answer TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
INSERT INTO sale_keys_by_age (company_id, key, digest, answer, created_ms)
  SELECT company_id, key, digest, answer, created_ms FROM sale_keys ORDER BY created_ms;
DROP TABLE sale_keys;
ALTER TABLE sale_keys_by_age RENAME TO sale_keys;
CREATE UNIQUE INDEX sale_keys_key ON sale_keys(company_id, key);
)sql",
    // Keys found by a 64-bit digest of the company and the key, the row's own columns compared
    // after: an index a third the size of one on the two texts, so that fewer of its pages are
    // written and copied back. No two rows of one key: a key is looked up in the writer's
    // transaction before it is added. (korvante_sale_key_hash is registered on the connection
    // that migrates.)
    R"sql(
ALTER TABLE sale_keys ADD COLUMN hash INTEGER NOT NULL DEFAULT 0;
UPDATE sale_keys SET hash = korvante_sale_key_hash(company_id, key);
DROP INDEX sale_keys_key;
CREATE INDEX sale_keys_hash ON sale_keys(hash);
)sql",
};

}  // namespace

std::span<const char* const> sqlite_migrations() {
  return kMigrations;
}

}  // namespace korvante::server
