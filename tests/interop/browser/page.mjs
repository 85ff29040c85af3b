// The script of the test page: calls the manager from the page's own origin with
// @connectrpc/connect-web, as a user interface would, and reports what it saw.
import { ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";
import { loadManagerService } from "../lib/manager_service.mjs";

async function runInterop(managerUrl) {
  const descriptorSet = new Uint8Array(await (await fetch("/ondara_manager.binpb")).arrayBuffer());
  const manager = loadManagerService(descriptorSet);
  const client = createClient(manager.service, createGrpcWebTransport({ baseUrl: managerUrl }));
  const call = { timeoutMs: 30_000 };
  const report = { pageOrigin: location.origin };

  await client.isRunning({}, call);
  report.isRunning = true;
  const version = await client.getVersion({}, call);
  report.version = {
    baseVersion: version.baseVersion,
    gitHash: version.gitHash,
    fullVersion: version.fullVersion,
    transport: version.transport,
  };

  const abort = new AbortController();
  const stream = client.startClientMonitoring({}, { signal: abort.signal })[Symbol.asyncIterator]();
  const { clientInfo } = (await stream.next()).value;
  report.session = { clientId: String(clientInfo.clientId), sessionId: clientInfo.sessionId };
  const sessionId = clientInfo.sessionId;

  const key = new Uint8Array([0x62, 0x00, 0xfe]);
  const value = new TextEncoder().encode("value from the browser");
  const inserted = await client.insertDb({ dbPath: "interop_browser", key, value, sessionId }, call);
  report.inserted = { success: inserted.success, message: inserted.message };
  const got = await client.getItemFromDb({ dbPath: "interop_browser", key, sessionId }, call);
  report.got = { found: got.found, valueMatches: got.value.length === value.length && got.value.every((b, i) => b === value[i]) };

  try {
    await client.getItemFromDb({ dbPath: "interop_browser", key, sessionId: `${sessionId} ` }, call);
    report.refused = null;
  } catch (error) {
    const e = ConnectError.from(error);
    report.refused = { code: e.code, message: e.rawMessage };
  }

  abort.abort();
  return report;
}

window.runInterop = runInterop;
