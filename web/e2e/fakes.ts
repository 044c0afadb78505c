// Loopback stand-ins for the services the program reaches over HTTPS, for the page's end-to-end tests: a test
// CA made with the openssl tool (a server certificate for the given hosts), and an HTTPS server on 127.0.0.1
// that the program reaches through the harness's connect-to entries (URL, Host and SNI unchanged) and that
// answers each request from the test's handler.
//
//   const ca = makeTestCa(folder, ["models.test"]);
//   const fake = await startHttpsFake(ca, async (request, response) => response.end("..."));
//   ... harness options: the CA file and fake.connectTo("models.test") ...
//   await fake.close();

import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Duplex } from "node:stream";
import { join } from "node:path";

export interface TestCa {
  /** The root the program trusts. */
  caFile: string;
  cert: string;
  key: string;
}

/** A fresh CA in `folder` and a server certificate for `hosts` (127.0.0.1 is always added). */
export function makeTestCa(folder: string, hosts: string[]): TestCa {
  const path = (name: string) => join(folder, name);
  const openssl = (...args: string[]) => execFileSync("openssl", args, { stdio: "ignore" });
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=Taliven Page Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem"));
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=taliven-page-fake",
    "-keyout", path("server.key"), "-out", path("server.csr"));
  const names = [...hosts.map((host) => `DNS:${host}`), "IP:127.0.0.1"].join(",");
  writeFileSync(path("server.ext"), `subjectAltName=${names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  openssl("x509", "-req", "-days", "2", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
    "-CAcreateserial", "-extfile", path("server.ext"), "-out", path("server.pem"));
  return { caFile: path("ca.pem"), cert: readFileSync(path("server.pem"), "utf8"), key: readFileSync(path("server.key"), "utf8") };
}

export type FakeHandler = (request: IncomingMessage, response: ServerResponse) => void | Promise<void>;

export interface HttpsFake {
  port: number;
  /** The harness's connect-to entry that sends `host`:443 here. */
  connectTo(host: string): string;
  /** Method, host and path of every request so far. */
  requests: string[];
  /** Answers later requests with this handler. */
  handle(handler: FakeHandler): void;
  close(): Promise<void>;
}

export async function startHttpsFake(ca: TestCa, handler: FakeHandler): Promise<HttpsFake> {
  let current = handler;
  const requests: string[] = [];
  const sockets = new Set<Duplex>();
  const server: Server = createServer({ cert: ca.cert, key: ca.key }, (request, response) => {
    requests.push(`${request.method} ${request.headers.host}${request.url}`);
    Promise.resolve(current(request, response)).catch(() => response.destroy());
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    port,
    connectTo: (host) => `${host}:443:127.0.0.1:${port}`,
    requests,
    handle(next) {
      current = next;
    },
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((done) => server.close(() => done()));
    },
  };
}
