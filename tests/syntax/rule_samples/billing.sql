-- Billing schema: customers, invoices and the reports built on them.
CREATE SCHEMA IF NOT EXISTS billing;

CREATE TYPE billing.invoice_state AS ENUM ('draft', 'open', 'paid', 'void');

CREATE TABLE IF NOT EXISTS billing.customers (
    id          BIGSERIAL PRIMARY KEY,
    name        TEXT NOT NULL,
    email       TEXT NOT NULL UNIQUE,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE billing.invoices (
    id           BIGSERIAL PRIMARY KEY,
    customer_id  BIGINT NOT NULL REFERENCES billing.customers (id),
    state        billing.invoice_state NOT NULL DEFAULT 'draft',
    issued_on    DATE,
    total_cents  INTEGER NOT NULL DEFAULT 0 CHECK (total_cents >= 0)
);

CREATE TABLE billing.invoice_lines (
    invoice_id   BIGINT NOT NULL REFERENCES billing.invoices (id) ON DELETE CASCADE,
    position     INTEGER NOT NULL,
    description  TEXT NOT NULL,
    amount_cents INTEGER NOT NULL,
    PRIMARY KEY (invoice_id, position)
);

CREATE INDEX invoices_customer_idx ON billing.invoices (customer_id);
CREATE UNIQUE INDEX customers_email_idx ON billing.customers (lower(email));

CREATE VIEW billing.open_invoices AS
    SELECT i.id, c.name, i.total_cents
    FROM billing.invoices AS i
    JOIN billing.customers AS c ON c.id = i.customer_id
    WHERE i.state = 'open';

CREATE OR REPLACE VIEW billing.customer_totals AS
    SELECT c.id, c.name, SUM(i.total_cents) AS total_cents
    FROM billing.customers AS c
    LEFT JOIN billing.invoices AS i ON i.customer_id = c.id
    GROUP BY c.id, c.name;

CREATE MATERIALIZED VIEW billing.monthly_revenue AS
    SELECT date_trunc('month', issued_on) AS month, SUM(total_cents) AS cents
    FROM billing.invoices
    WHERE state = 'paid'
    GROUP BY 1;

CREATE FUNCTION billing.invoice_total(invoice BIGINT) RETURNS INTEGER AS $$
    SELECT COALESCE(SUM(amount_cents), 0)::INTEGER
    FROM billing.invoice_lines
    WHERE invoice_id = invoice;
$$ LANGUAGE sql STABLE;

CREATE OR REPLACE FUNCTION billing.touch() RETURNS TRIGGER AS $$
BEGIN
    NEW.total_cents := billing.invoice_total(NEW.id);
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

ALTER TABLE billing.invoices ADD COLUMN paid_on DATE;

INSERT INTO billing.customers (name, email) VALUES ('Ada', 'ada@example.com');

UPDATE billing.invoices SET state = 'open' WHERE state = 'draft' AND issued_on IS NOT NULL;

DELETE FROM billing.invoice_lines WHERE amount_cents = 0;

SELECT name, total_cents FROM billing.customer_totals ORDER BY total_cents DESC LIMIT 10;

DROP VIEW IF EXISTS billing.old_report;

CREATE TABLE audit_log (
    id         BIGSERIAL PRIMARY KEY,
    happened   TIMESTAMPTZ NOT NULL DEFAULT now(),
    detail     JSONB
);
