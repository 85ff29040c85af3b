// Polls `check` until it gives true; generous by default, because the tests run in
// parallel with the rest of the suite and under sanitizers.
export async function waitFor(what, check, { timeoutMs = 20_000, intervalMs = 100 } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}
