// The soak's client: calls every method of the manager in a loop, over gRPC
// (HTTP/2) and gRPC-Web (HTTP/1.1) at once, and counts every failed call or
// unexpected reply as an error.
//
//   node soak_driver.mjs register <address> <devices>       adds the keyboard filter, waits
//                                                           until the devices are registered
//   node soak_driver.mjs run <address> <devices> <seconds>  the loops; prints the figures
//   node soak_driver.mjs shutdown <address>                 calls Shutdown
//
// ONDARA_DESCRIPTOR_SET names the descriptor set of the manager's service.
// Exit code 1 when any call failed.
import { readFileSync } from "node:fs";
import { loadManagerService } from "../tests/interop/lib/manager_service.mjs";
import { managerClients } from "../tests/interop/lib/manager_clients.mjs";

const [mode, address, deviceCountText, secondsText] = process.argv.slice(2);
const manager = loadManagerService(readFileSync(process.env.ONDARA_DESCRIPTOR_SET));
const clients = managerClients(manager.service, address);
const CALL = { timeoutMs: 30_000 };
const FULL_VERSION = "0.1.6-6a6a2dd";
const deviceCount = Number(deviceCountText ?? 0);
const devicePaths = Array.from({ length: deviceCount }, (_, i) =>
  `\\\\?\\hid#vid_1a2b&pid_00c5&mi_02#sim&kbd${i + 1}#{4d1e55b2-f16f-11cf-88cb-001111000030}`);
const KEYBOARD_FILTER = {
  deviceType: 0,
  vendorId: 0x1a2b,
  productId: 0xc5,
  usage: 0x61,
  usagePage: 0xff60,
  interfaceNumber: 2,
  reports: [{ reportId: 6, reportCount: 64, reportType: 0 }],
};

// Opens a session; `close` drops its stream.
async function openSession(client) {
  const abort = new AbortController();
  const stream = client.startClientMonitoring({}, { signal: abort.signal })[Symbol.asyncIterator]();
  const first = await stream.next();
  if (first.done) throw new Error("the monitoring stream ended without a session");
  const close = async () => {
    abort.abort();
    await stream.next().catch(() => {});
  };
  return { sessionId: first.value.clientInfo.sessionId, close };
}

function expect(what, actual, wanted) {
  if (JSON.stringify(actual) !== JSON.stringify(wanted)) {
    throw new Error(`${what}: got ${JSON.stringify(actual)}, wanted ${JSON.stringify(wanted)}`);
  }
}

// One pass over every method but Shutdown. The feature and the companion
// that a loop toggles are its own, so the two loops never race for one.
async function pass(client, name, sessionId, { feature, featureName, service }, round) {
  const calls = [];
  const call = async (method, run) => {
    calls.push(method);
    await run();
  };
  await call("IsRunning", () => client.isRunning({}, CALL));
  await call("GetVersion", async () =>
    expect("GetVersion", (await client.getVersion({}, CALL)).fullVersion, FULL_VERSION));

  const dbPath = `soak_${name}`;
  const key = new TextEncoder().encode(`key-${round % 64}`);
  const value = new TextEncoder().encode(`value ${round}`);
  await call("InsertDb", async () => {
    const reply = await client.insertDb({ dbPath, key, value, sessionId }, CALL);
    expect("InsertDb", [reply.success, reply.message], [true, "Item inserted successfully."]);
  });
  await call("GetItemFromDb", async () => {
    const reply = await client.getItemFromDb({ dbPath, key, sessionId }, CALL);
    expect("GetItemFromDb", [reply.found, Buffer.from(reply.value).toString()], [true, `value ${round}`]);
  });
  await call("GetAllKeysFromDb", async () => {
    const reply = await client.getAllKeysFromDb({ dbPath, sessionId }, CALL);
    if (!reply.items.some((item) => Buffer.from(item).equals(Buffer.from(key)))) {
      throw new Error("GetAllKeysFromDb: the key just inserted is missing");
    }
  });
  await call("GetAllValuesFromDb", async () => {
    const reply = await client.getAllValuesFromDb({ dbPath, sessionId }, CALL);
    if (reply.items.length === 0) throw new Error("GetAllValuesFromDb: no values");
  });
  await call("DeleteItemFromDb", async () => {
    const reply = await client.deleteItemFromDb({ dbPath, key, sessionId }, CALL);
    expect("DeleteItemFromDb", reply.success, true);
  });
  await call("SetAutostart", async () => {
    const reply = await client.setAutostart({ enabled: round % 2 === 0, sessionId }, CALL);
    expect("SetAutostart", reply.success, true);
  });
  await call("GetAutostart", () => client.getAutostart({ sessionId }, CALL));

  await call("ControlService", async () => {
    const started = await client.controlService({ service, start: true, sessionId }, CALL);
    expect("ControlService start", started.success, true);
    const stopped = await client.controlService(
      { service, start: false, processId: started.processId, sessionId }, CALL);
    expect("ControlService stop", [stopped.success, stopped.message],
      [true, `Service with PID ${started.processId} stopped successfully.`]);
  });
  await call("ControlFeature", async () => {
    const stopped = await client.controlFeature({ feature, start: false, sessionId }, CALL);
    expect("ControlFeature stop", stopped.message, `Feature ${featureName} stopped.`);
    const started = await client.controlFeature({ feature, start: true, sessionId }, CALL);
    expect("ControlFeature start", started.message, `Feature ${featureName} started.`);
  });
  await call("KillProcessOnPort", async () => {
    const reply = await client.killProcessOnPort({ port: 1, force: false }, CALL);
    expect("KillProcessOnPort", reply.killedProcesses.length, 0);
  });
  if (name === "grpc" && round % 10 === 0) {
    await call("AddDeviceFilter", async () => {
      const reply = await client.addDeviceFilter({ sessionId, filters: [KEYBOARD_FILTER] }, CALL);
      expect("AddDeviceFilter", [reply.success, reply.message], [true, "OK"]);
    });
  }
  // A second, short session stops the devices; the loop check starts them again.
  await call("StartClientMonitoring", async () => {
    const session = await openSession(client);
    await session.close();
  });
  const device = devicePaths[round % devicePaths.length];
  await call("ControlDeviceLight", async () => {
    const reply = await client.controlDeviceLight({ devicePath: device, light: 1, sessionId }, CALL);
    expect("ControlDeviceLight", [reply.success, reply.message], [true, "OK"]);
  });
  await call("ControlDeviceLoopCheckStatus", async () => {
    const reply = await client.controlDeviceLoopCheckStatus(
      { devicePath: device, isStart: true, sessionId }, CALL);
    expect("ControlDeviceLoopCheckStatus", [reply.success, reply.message], [true, "OK"]);
  });
  await call("ControlAllDeviceLoopCheckStatus", async () => {
    const reply = await client.controlAllDeviceLoopCheckStatus({ isStart: true, sessionId }, CALL);
    expect("ControlAllDeviceLoopCheckStatus", reply.success, true);
  });
  return calls.length;
}

async function loop(name, toggled, endAt) {
  const client = clients[name];
  const session = await openSession(client);
  const figures = { name, passes: 0, calls: 0, errors: 0, firstErrors: [] };
  try {
    for (let round = 0; Date.now() < endAt; ++round) {
      try {
        figures.calls += await pass(client, name, session.sessionId, toggled, round);
        figures.passes += 1;
      } catch (error) {
        figures.errors += 1;
        if (figures.firstErrors.length < 5) figures.firstErrors.push(`${error}`);
      }
    }
  } finally {
    await session.close();
  }
  return figures;
}

async function register() {
  const session = await openSession(clients.grpc);
  const reply = await clients.grpc.addDeviceFilter(
    { sessionId: session.sessionId, filters: [KEYBOARD_FILTER] }, CALL);
  expect("AddDeviceFilter", [reply.success, reply.message], [true, "OK"]);
  // Registered devices answer OK; the last one to arrive tells that all have.
  for (const end = Date.now() + 60_000; ;) {
    const last = await clients.grpc.controlDeviceLight(
      { devicePath: devicePaths.at(-1), light: 1, sessionId: session.sessionId }, CALL);
    if (last.success) break;
    if (Date.now() > end) throw new Error("the devices did not arrive");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await session.close();
}

if (mode === "register") {
  await register();
} else if (mode === "run") {
  const endAt = Date.now() + Number(secondsText) * 1000;
  const results = await Promise.all([
    loop("grpc", { feature: 0, featureName: "MusicRhythm", service: 3 }, endAt),
    loop("grpcWeb", { feature: 1, featureName: "ScreenLight", service: 2 }, endAt),
  ]);
  let errors = 0;
  for (const r of results) {
    console.log(`${r.name}: ${r.passes} passes, ${r.calls} calls, ${r.errors} errors`);
    for (const e of r.firstErrors) console.log(`  ${e}`);
    errors += r.errors;
  }
  process.exitCode = errors === 0 ? 0 : 1;
} else if (mode === "shutdown") {
  const reply = await clients.grpc.shutdown({}, CALL);
  expect("Shutdown", reply.message, "Server shutting down.");
} else {
  console.error(`unknown mode ${mode}`);
  process.exitCode = 2;
}
