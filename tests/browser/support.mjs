// What the browser tests and the console benchmark share: ports, a test tone, starting and
// stopping a kavro-server.
import { createServer } from "node:net";

// A free port below the ephemeral range, where other tests' client sockets never land.
export function freePort() {
  return new Promise((resolve) => {
    const attempt = () => {
      const port = 20000 + Math.floor(Math.random() * 12000);
      const probe = createServer();
      probe.once("error", attempt);
      probe.listen(port, "127.0.0.1", () => probe.close(() => resolve(port)));
    };
    attempt();
  });
}

export async function waitFor(url, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if ((await fetch(url)).ok) return;
    } catch {}
    if (Date.now() > end) throw new Error(`${url} did not answer within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A gliding tone of `seconds`, 16-bit mono WAV: a voice clip stands in for speech.
export function toneWav(seconds, rate = 24000) {
  const frames = Math.round(seconds * rate);
  const wav = Buffer.alloc(44 + frames * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + frames * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; ++i) {
    const pitch = 180 + 60 * Math.sin((2 * Math.PI * i) / rate);
    wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * pitch * i) / rate)), 44 + i * 2);
  }
  return wav;
}

// SIGTERM, then waits (15 s at most) for the exit: the server writes its last files as it stops.
export async function stopServer(child) {
  const exited = new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
  child.kill("SIGTERM");
  await Promise.race([exited, new Promise((done) => setTimeout(done, 15000))]);
}
