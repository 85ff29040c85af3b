// @grpc/grpc-js with @grpc/proto-loader, over HTTP/2, as a client of the running manager.
import { test } from "node:test";
import assert from "node:assert/strict";
import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import { INVALID_SESSION_MESSAGE, SESSION_ID_PATTERN, VERSION } from "../lib/manager_service.mjs";
import { waitFor } from "../lib/wait.mjs";

const definition = protoLoader.loadSync(process.env.ONDARA_PROTO_FILE, { longs: String, defaults: true });
const { OndaraManager } = grpc.loadPackageDefinition(definition).ondara_manager;
const client = new OndaraManager(process.env.ONDARA_MANAGER_ADDRESS, grpc.credentials.createInsecure());

const CALL_TIMEOUT_MS = 30_000;
const deadline = () => ({ deadline: Date.now() + CALL_TIMEOUT_MS });

function unary(method, request) {
  return new Promise((resolve, reject) =>
    client[method](request, deadline(), (error, reply) => (error ? reject(error) : resolve(reply))));
}

// Opens a monitoring stream and resolves with the call and its first item.
function openSession() {
  const call = client.StartClientMonitoring({});
  const events = [];
  const first = new Promise((resolve, reject) => {
    call.on("data", (item) => {
      events.push("data");
      resolve(item);
    });
    call.on("error", (error) => {
      events.push(`error ${error.code}`);
      reject(error);
    });
    call.on("end", () => events.push("end"));
  });
  return first.then((item) => ({ call, item, events }));
}

test.after(() => client.close());

test("IsRunning answers an empty message and GetVersion the release", async () => {
  assert.deepEqual(await unary("IsRunning", {}), {});
  assert.deepEqual(await unary("GetVersion", {}), VERSION);
});

test("the monitoring stream gives one session, serves store calls with it and ends it on cancel", async () => {
  const { call, item, events } = await openSession();
  const { clientId, sessionId } = item.clientInfo;
  assert.ok(Number(clientId) >= 1, `client id ${clientId}`);
  assert.match(sessionId, SESSION_ID_PATTERN);

  const key = Buffer.from([0x6b, 0x00, 0xff]);
  const value = Buffer.from("value over grpc-js");
  assert.deepEqual(await unary("InsertDb", { dbPath: "interop_grpc_js", key, value, sessionId }), {
    success: true,
    message: "Item inserted successfully.",
  });
  const got = await unary("GetItemFromDb", { dbPath: "interop_grpc_js", key, sessionId });
  assert.equal(got.found, true);
  assert.deepEqual(Buffer.from(got.value), value);

  await assert.rejects(unary("GetItemFromDb", { dbPath: "interop_grpc_js", key, sessionId: sessionId.toUpperCase() }), {
    code: grpc.status.INVALID_ARGUMENT,
    details: INVALID_SESSION_MESSAGE,
  });

  // The manager sends nothing after the session item and never ends the stream itself.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(events, ["data"]);

  call.cancel();
  await waitFor("the cancelled session to be refused", async () => {
    try {
      await unary("GetItemFromDb", { dbPath: "interop_grpc_js", key, sessionId });
      return false;
    } catch (error) {
      assert.equal(error.code, grpc.status.INVALID_ARGUMENT);
      return true;
    }
  });
});

test("many calls at once on one connection all succeed", async () => {
  const replies = await Promise.all(Array.from({ length: 100 }, () => unary("IsRunning", {})));
  assert.equal(replies.length, 100);
});

test("a path under the service that names no method is Unimplemented", async () => {
  const path = "/ondara_manager.OndaraManager/NoSuchMethod";
  const error = await new Promise((resolve) =>
    client.makeUnaryRequest(path, () => Buffer.alloc(0), (b) => b, {}, deadline(), (e) => resolve(e)));
  assert.equal(error?.code, grpc.status.UNIMPLEMENTED);
});
