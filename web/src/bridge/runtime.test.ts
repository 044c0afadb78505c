// The serve-mode bridge: command calls over POST /ipc with the token, answers and failures as the core
// sends them, and where the token is found.

import { describe, expect, it } from "vitest";
import { createServeBridge, findServeToken } from "./runtime";

const TOKEN = "ab".repeat(32);

function fakeFetch(status: number, body: string) {
  const requests: { url: string; init: RequestInit }[] = [];
  const impl = (async (url: string, init: RequestInit) => {
    requests.push({ url, init });
    return new Response(body === "" && status === 204 ? null : body, { status });
  }) as unknown as typeof fetch;
  return { requests, impl };
}

describe("serve bridge", () => {
  it("posts the arguments as JSON with the token header", async () => {
    const { requests, impl } = fakeFetch(200, '{"id":"p1"}');
    const answer = await createServeBridge(TOKEN, impl).invoke("load_project", { request: { id: "p1" } });
    expect(answer).toEqual({ id: "p1" });
    expect(requests).toHaveLength(1);
    expect(requests[0].url).toBe("/ipc/load_project");
    expect(requests[0].init.method).toBe("POST");
    expect(requests[0].init.credentials).toBe("same-origin");
    expect((requests[0].init.headers as Record<string, string>)["X-Taliven-Token"]).toBe(TOKEN);
    expect(JSON.parse(requests[0].init.body as string)).toEqual({ request: { id: "p1" } });
  });

  const answers: [string, number, string, unknown][] = [
    ["empty body", 200, "", null],
    ["null", 200, "null", null],
    ["a list", 200, "[1,2]", [1, 2]],
  ];
  it.each(answers)("reads %s", async (_name, status, body, expected) => {
    const { impl } = fakeFetch(status, body);
    expect(await createServeBridge(TOKEN, impl).invoke("x", {})).toEqual(expected);
  });

  const failures: [string, number, string, unknown][] = [
    ["an AppError", 400, '{"code":"validation_failed","messageKey":"error.validation","retryable":false,"safeDetails":{"field":"title"},"remediation":null}',
      { code: "validation_failed", messageKey: "error.validation", retryable: false, safeDetails: { field: "title" }, remediation: null }],
    ["a JSON text", 400, '"UPDATE_CHECK_IN_PROGRESS"', "UPDATE_CHECK_IN_PROGRESS"],
    ["a plain text", 400, "invalid args", "invalid args"],
    ["an unknown command", 404, "Command nope not found", "Command nope not found"],
  ];
  it.each(failures)("rejects with %s unchanged", async (_name, status, body, expected) => {
    const { impl } = fakeFetch(status, body);
    await expect(createServeBridge(TOKEN, impl).invoke("nope", {})).rejects.toEqual(expected);
  });

  it("rejects a refused request with an error", async () => {
    const { impl } = fakeFetch(403, "");
    await expect(createServeBridge(TOKEN, impl).invoke("x", {})).rejects.toThrow("The core answered 403.");
  });

  it("names its page on every call and on the shell's routes, and hands their refusals back", async () => {
    const { requests, impl } = fakeFetch(200, '{"path":"/","parent":null,"entries":[],"truncated":false,"omitted":0}');
    const bridge = createServeBridge(TOKEN, impl, "page-1234");
    await bridge.invoke("x", {});
    expect(await bridge.serveShell!.listFolder("/", ["wav"])).toEqual({ path: "/", parent: null, entries: [], truncated: false, omitted: 0 });
    expect(requests.map((request) => request.url)).toEqual(["/ipc/x", "/shell/list-folder"]);
    for (const request of requests) {
      const headers = request.init.headers as Record<string, string>;
      expect(headers["X-Taliven-Page"]).toBe("page-1234");
      expect(headers["X-Taliven-Token"]).toBe(TOKEN);
    }
    expect(JSON.parse(requests[1].init.body as string)).toEqual({ path: "/", extensions: ["wav"] });

    const missing = { code: "folder_missing", messageKey: "chooser.folderMissing", retryable: false, safeDetails: null, remediation: null };
    const refusing = fakeFetch(400, JSON.stringify(missing));
    await expect(createServeBridge(TOKEN, refusing.impl).serveShell!.listFolder("/gone", [])).rejects.toEqual(missing);
    const gone = fakeFetch(404, '"no such dialog is waiting"');
    await expect(createServeBridge(TOKEN, gone.impl).serveShell!.answerDialog("d1", null)).rejects.toBe("no such dialog is waiting");
    expect(JSON.parse(gone.requests[0].init.body as string)).toEqual({ id: "d1", path: null });
  });

  it("builds asset URLs on the asset route", () => {
    const { impl } = fakeFetch(200, "");
    expect(createServeBridge(TOKEN, impl).assetUrl("/data/projects/a b/generated/x.wav")).toBe(
      "/asset?path=%2Fdata%2Fprojects%2Fa%20b%2Fgenerated%2Fx.wav",
    );
  });
});

describe("serve token", () => {
  it("comes from the page address only", () => {
    const cases: [string, string | null][] = [
      ["", null],
      ["?token=short", null],
      [`?token=${TOKEN.toUpperCase()}`, null],
      [`?token=${TOKEN}x`, null],
      [`?token=${TOKEN}`, TOKEN],
      [`?a=1&token=${TOKEN}`, TOKEN],
    ];
    for (const [search, expected] of cases) expect(findServeToken({ search }), search).toBe(expected);
  });
});
