// Headless Chromium, driven by playwright-core, loads a page from another loopback
// origin whose script calls the running manager with @connectrpc/connect-web.
import { test } from "node:test";
import assert from "node:assert/strict";
import { accessSync, constants, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { chromium } from "playwright-core";
import { Code } from "@connectrpc/connect";
import { INVALID_SESSION_MESSAGE, SESSION_ID_PATTERN, VERSION } from "../lib/manager_service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const managerUrl = `http://${process.env.ONDARA_MANAGER_ADDRESS}`;

// The browser is the one found on PATH unless ONDARA_CHROMIUM names another.
function findChromium() {
  if (process.env.ONDARA_CHROMIUM) return process.env.ONDARA_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no chromium on PATH; set ONDARA_CHROMIUM to the browser's path");
}

async function bundlePage() {
  const result = await build({
    entryPoints: [path.join(here, "page.mjs")],
    bundle: true,
    write: false,
    format: "esm",
    target: "es2022",
    logLevel: "silent",
  });
  return result.outputFiles[0].contents;
}

// Serves the page, its script and the descriptor set from an ephemeral loopback port.
async function startPageServer(files) {
  const server = http.createServer((req, res) => {
    const file = files[new URL(req.url, "http://page").pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": file.type }).end(file.body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

test("a page on another origin calls the manager with connect-web", async (t) => {
  const { server, origin } = await startPageServer({
    "/": {
      type: "text/html",
      body: '<!doctype html><meta charset="utf-8"><title>interop</title><script type="module" src="/page.js"></script>',
    },
    "/page.js": { type: "text/javascript", body: await bundlePage() },
    "/ondara_manager.binpb": { type: "application/octet-stream", body: readFileSync(process.env.ONDARA_DESCRIPTOR_SET) },
  });
  t.after(() => server.close());
  assert.notEqual(origin, new URL(managerUrl).origin);

  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  t.after(() => browser.close());
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => message.type() === "error" && problems.push(`console: ${message.text()}`));

  await page.goto(`${origin}/`);
  await page.waitForFunction(() => typeof window.runInterop === "function", null, { timeout: 30_000 });
  let report;
  try {
    report = await page.evaluate((url) => window.runInterop(url), managerUrl);
  } catch (error) {
    throw new Error(`${error.message}\n${problems.join("\n")}`);
  }

  assert.equal(report.pageOrigin, origin);
  assert.equal(report.isRunning, true);
  assert.deepEqual(report.version, VERSION);
  assert.ok(BigInt(report.session.clientId) >= 1n, `client id ${report.session.clientId}`);
  assert.match(report.session.sessionId, SESSION_ID_PATTERN);
  assert.deepEqual(report.inserted, { success: true, message: "Item inserted successfully." });
  assert.deepEqual(report.got, { found: true, valueMatches: true });
  assert.deepEqual(report.refused, { code: Code.InvalidArgument, message: INVALID_SESSION_MESSAGE });
});
