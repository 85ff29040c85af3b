// @connectrpc/connect-node's gRPC-Web transport over HTTP/1.1, and gRPC-Web calls
// made by hand with fetch, against the running manager.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { INVALID_SESSION_MESSAGE, SESSION_ID_PATTERN, VERSION, loadManagerService } from "../lib/manager_service.mjs";
import { decodeTextBody, encodeMessageFrame, parseTrailers, splitFrames } from "../lib/grpc_web_frames.mjs";
import { waitFor } from "../lib/wait.mjs";

const manager = loadManagerService(readFileSync(process.env.ONDARA_DESCRIPTOR_SET));
const baseUrl = `http://${process.env.ONDARA_MANAGER_ADDRESS}`;
const client = createClient(manager.service, createGrpcWebTransport({ baseUrl, httpVersion: "1.1" }));
const CALL = { timeoutMs: 30_000 };

const versionOf = (reply) => ({
  baseVersion: reply.baseVersion,
  gitHash: reply.gitHash,
  fullVersion: reply.fullVersion,
  transport: reply.transport,
});

test("IsRunning and GetVersion over gRPC-Web", async () => {
  const empty = await client.isRunning({}, CALL);
  assert.equal(empty.$typeName, "ondara_manager.Empty");
  assert.deepEqual(versionOf(await client.getVersion({}, CALL)), VERSION);
});

test("a session read from the stream serves store calls until the stream is dropped", async () => {
  const abort = new AbortController();
  const stream = client.startClientMonitoring({}, { signal: abort.signal })[Symbol.asyncIterator]();
  const first = await stream.next();
  assert.equal(first.done, false);
  const { clientId, sessionId } = first.value.clientInfo;
  assert.ok(clientId >= 1n, `client id ${clientId}`);
  assert.match(sessionId, SESSION_ID_PATTERN);

  const key = new Uint8Array([0x00, 0x6b]);
  const value = new TextEncoder().encode("value over gRPC-Web");
  const inserted = await client.insertDb({ dbPath: "interop_connect_node", key, value, sessionId }, CALL);
  assert.deepEqual([inserted.success, inserted.message], [true, "Item inserted successfully."]);
  const got = await client.getItemFromDb({ dbPath: "interop_connect_node", key, sessionId }, CALL);
  assert.equal(got.found, true);
  assert.deepEqual(got.value, value);

  abort.abort();
  await assert.rejects(stream.next());
  // Over HTTP/1.1 the only sign of a gone client is its closed connection.
  await waitFor("the dropped session to be refused", async () => {
    try {
      await client.getItemFromDb({ dbPath: "interop_connect_node", key, sessionId }, CALL);
      return false;
    } catch (error) {
      assert.equal(ConnectError.from(error).code, Code.InvalidArgument);
      return true;
    }
  });
});

test("an error status is read from the reply", async () => {
  const call = client.insertDb({ dbPath: "interop_connect_node", key: new Uint8Array([1]), sessionId: "no such session" }, CALL);
  await assert.rejects(call, (error) => {
    assert.ok(error instanceof ConnectError, String(error));
    assert.equal(error.code, Code.InvalidArgument);
    assert.equal(error.rawMessage, INVALID_SESSION_MESSAGE);
    return true;
  });
});

const FETCH_CASES = [
  {
    name: "text body with the text accept header",
    contentType: "application/grpc-web-text",
    accept: "application/grpc-web-text",
    replyType: "application/grpc-web-text+proto",
  },
  {
    name: "binary body without an accept header",
    contentType: "application/grpc-web+proto",
    accept: undefined,
    replyType: "application/grpc-web+proto",
  },
];

async function fetchGrpcWeb({ contentType, accept }, method, requestBytes) {
  const text = contentType.startsWith("application/grpc-web-text");
  const frame = encodeMessageFrame(requestBytes);
  const headers = { "content-type": contentType, "x-grpc-web": "1" };
  if (accept) headers.accept = accept;
  const response = await fetch(`${baseUrl}/ondara_manager.OndaraManager/${method}`, {
    method: "POST",
    headers,
    body: text ? frame.toString("base64") : frame,
    signal: AbortSignal.timeout(CALL.timeoutMs),
  });
  const raw = Buffer.from(await response.arrayBuffer());
  const replyText = response.headers.get("content-type")?.startsWith("application/grpc-web-text");
  return { response, frames: splitFrames(replyText ? decodeTextBody(raw.toString("latin1")) : raw) };
}

for (const c of FETCH_CASES) {
  test(`GetVersion by fetch, ${c.name}`, async () => {
    const { response, frames } = await fetchGrpcWeb(c, "GetVersion", manager.encode("Empty", {}));
    assert.equal(response.status, 200);
    assert.equal(response.headers.get("content-type"), c.replyType);
    assert.deepEqual(frames.map((f) => f.flag), [0x00, 0x80]);
    assert.deepEqual(versionOf(manager.decode("GetVersionResponse", frames[0].payload)), VERSION);
    assert.equal(parseTrailers(frames[1].payload).get("grpc-status"), "0");
  });
}

test("a refused call by fetch with text bodies carries status and message", async () => {
  const request = manager.encode("GetItemRequest", { dbPath: "interop_fetch", sessionId: "" });
  const { response, frames } = await fetchGrpcWeb(FETCH_CASES[0], "GetItemFromDb", request);
  assert.equal(response.status, 200);
  assert.ok(frames.every((f) => f.flag === 0x80), "no message frame");
  // A trailers-only reply may carry the status in the headers or in a trailer frame.
  const trailers = frames.length ? parseTrailers(frames[0].payload) : new Map();
  const status = trailers.get("grpc-status") ?? response.headers.get("grpc-status");
  const message = trailers.get("grpc-message") ?? response.headers.get("grpc-message");
  assert.equal(status, "3");
  assert.equal(decodeURIComponent(message), INVALID_SESSION_MESSAGE);
});
