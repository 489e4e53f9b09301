// The PostgreSQL store's schema, step by step.
#include "server/store_migrations.h"

namespace korvante::server {
namespace {

// Each entry moves the schema one version forward; entry i makes version i + 1. Never edit an
// entry that has shipped: add a new one.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE companies (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL UNIQUE,
  name text NOT NULL,
  slug text NOT NULL CONSTRAINT companies_slug_key UNIQUE,
  company_email text NOT NULL,
  phone text NOT NULL DEFAULT '',
  industry text NOT NULL DEFAULT '',
  address text NOT NULL DEFAULT '',
  receipt_seq bigint NOT NULL DEFAULT 0,
  data_version bigint NOT NULL DEFAULT 0,
  created_ms bigint NOT NULL
);
CREATE TABLE users (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL UNIQUE,
  company_id text REFERENCES companies(id) ON DELETE CASCADE,
  username text NOT NULL,
  email text NOT NULL,
  email_key text NOT NULL CONSTRAINT users_email_key UNIQUE,
  password_hash text NOT NULL,
  role text NOT NULL,
  created_ms bigint NOT NULL
);
CREATE INDEX users_company ON users(company_id, seq);
CREATE TABLE sessions (
  token_digest bytea PRIMARY KEY,
  user_id text NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_ms bigint NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_expiry ON sessions(expires_ms);
CREATE TABLE images (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL UNIQUE,
  company_id text NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  content_type text NOT NULL,
  data bytea NOT NULL
);
-- Images arrive compressed already: stored out of line without another compression attempt.
ALTER TABLE images ALTER COLUMN data SET STORAGE EXTERNAL;
CREATE INDEX images_company ON images(company_id);
CREATE TABLE products (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL UNIQUE,
  company_id text NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  name text NOT NULL,
  sku text NOT NULL,
  category text NOT NULL,
  quantity bigint NOT NULL CHECK (quantity >= 0),
  price_kobo bigint NOT NULL CHECK (price_kobo >= 0),
  description text NOT NULL DEFAULT '',
  image_id text REFERENCES images(id) ON DELETE SET NULL,
  created_ms bigint NOT NULL
);
CREATE INDEX products_company ON products(company_id, seq);
CREATE INDEX products_image ON products(image_id);
CREATE TABLE sales (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL UNIQUE,
  company_id text NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  receipt_seq bigint NOT NULL,
  receipt_no text NOT NULL,
  product_id text REFERENCES products(id) ON DELETE SET NULL,
  product_name text NOT NULL,
  product_sku text NOT NULL,
  quantity_sold bigint NOT NULL CHECK (quantity_sold > 0),
  unit_price_kobo bigint NOT NULL,
  total_kobo bigint NOT NULL,
  customer_name text NOT NULL DEFAULT '',
  notes text NOT NULL DEFAULT '',
  created_ms bigint NOT NULL
);
CREATE INDEX sales_company ON sales(company_id, receipt_seq, seq);
CREATE INDEX sales_product ON sales(product_id);
CREATE TABLE sign_in_failures (
  key text PRIMARY KEY,
  count bigint NOT NULL,
  last_failure_ms bigint NOT NULL
);
)sql",
    // Counts that have run out are removed by their age.
    R"sql(
CREATE INDEX sign_in_failures_age ON sign_in_failures(last_failure_ms);
)sql",
    // The keys of sales, with the answer each one got.
    R"sql(
CREATE TABLE sale_keys (
  company_id text NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  key text NOT NULL,
  digest bytea NOT NULL,
  answer text NOT NULL,
  created_ms bigint NOT NULL,
  PRIMARY KEY (company_id, key)
);
CREATE INDEX sale_keys_age ON sale_keys(company_id, created_ms);
)sql",
    // The sales list read in the index's order, without a sort: its ORDER BY mixes directions,
    // which an index of ascending columns cannot give.
    R"sql(
DROP INDEX sales_company;
CREATE INDEX sales_company ON sales(company_id, receipt_seq DESC, seq);
)sql",
    // From here the answer kept with a sale's key may be its short form, which earlier builds
    // cannot read: the version keeps them from opening the database.
    R"sql(
COMMENT ON COLUMN sale_keys.answer IS 'the first answer to the key''s sale, or its short form';
)sql",
};

}  // namespace

std::span<const char* const> postgres_migrations() {
  return kMigrations;
}

}  // namespace korvante::server
