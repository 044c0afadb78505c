// @vitest-environment jsdom
// The providers view over a recording bridge: the form fields per provider, the acknowledgement, a refused
// key, and the models panel's download progress, disabled buttons and removal dialog.

import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ProviderId, SttModelEntry } from "../../bridge/types";
import type { RecordingBridge } from "../../test/recordingBridge";
import { bridgeForEachTest, openView, settle } from "../../test/renderApp";
import { downloadPercent, formFields, progressFor } from "./catalog";

describe("connection form fields", () => {
  it.each([
    ["amazon", ["credential", "secret", "sessionToken", "region"], ["credential", "secret", "region"]],
    ["azure", ["credential", "region", "endpoint"], ["credential", "region"]],
    ["ibm", ["credential", "endpoint"], ["credential", "endpoint"]],
    ["openai", ["credential", "routingProject", "routingOrganization"], ["credential"]],
    ["google", ["credential"], ["credential"]],
  ] as const)("%s asks for %j, requiring %j", (provider, shown, required) => {
    const fields = formFields(provider as ProviderId);
    expect(fields.map((spec) => spec.field)).toEqual(shown);
    expect(fields.filter((spec) => spec.required).map((spec) => spec.field)).toEqual(required);
    expect(fields.filter((spec) => spec.secret).every((spec) => ["credential", "secret", "sessionToken"].includes(spec.field))).toBe(true);
  });
});

describe("download progress", () => {
  const progress = { modelId: "base-en-q5", downloadedBytes: 50, totalBytes: 200 };
  it.each([
    ["the busy model's own event", "base-en-q5", "base-en-q5", progress],
    ["an event of another model", "small-multilingual-q5", "small-multilingual-q5", null],
    ["no model busy", "base-en-q5", null, null],
  ])("%s", (_name, card, busy, shown) => {
    expect(progressFor(card, busy, progress)).toEqual(shown);
  });

  it.each([
    [50, 200, 25],
    [199, 200, 100],
    [300, 200, 100],
    [1, 0, 0],
  ])("%d of %d bytes is %d percent", (downloadedBytes, totalBytes, percent) => {
    expect(downloadPercent({ modelId: "m", downloadedBytes, totalBytes })).toBe(percent);
  });
});

let bridge: RecordingBridge;
const calls = (command: string) => bridge.calls.filter((call) => call.command === command);

const models: SttModelEntry[] = [
  { id: "base-en-q5", fileName: "ggml-base.en-q5_1.bin", byteSize: 57_000_000, installed: true, active: true, multilingual: false },
  { id: "small-multilingual-q5", fileName: "ggml-small-q5_1.bin", byteSize: 190_000_000, installed: true, active: false, multilingual: true },
  { id: "medium-multilingual-q5", fileName: "ggml-medium-q5_0.bin", byteSize: 539_000_000, installed: false, active: false, multilingual: true },
];

async function openProviders() {
  bridge.answers.set("list_stt_models", { value: models });
  await openView(bridge, "providers");
}

bridgeForEachTest((fresh) => (bridge = fresh));

describe("provider connection", () => {
  it("waits for the acknowledgement, keeps region and endpoint after a refused key, and unticks on another provider", async () => {
    await openProviders();
    const form = document.querySelector(".provider-form") as HTMLFormElement;
    const field = (name: string) => within(form).getByLabelText(name) as HTMLInputElement;
    const submit = within(form).getByRole("button", { name: "Store securely and test" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);

    fireEvent.change(field("Region"), { target: { value: "westeurope" } });
    fireEvent.change(field("Custom HTTPS endpoint (optional)"), { target: { value: "https://speech.example.test" } });
    const credential = form.querySelector("input[type=password]") as HTMLInputElement;
    fireEvent.change(credential, { target: { value: "wrong-key" } });
    const acknowledgement = within(form).getByRole("checkbox") as HTMLInputElement;
    fireEvent.click(acknowledgement);
    expect(submit.disabled).toBe(false);

    bridge.answers.set("connect_provider", {
      value: { code: "provider_auth_failed", messageKey: "error.providerAuth", retryable: false },
      fail: true,
    });
    await act(async () => fireEvent.submit(form));
    await settle();
    expect(calls("connect_provider")[0].args.request).toEqual({
      provider: "azure", credential: "wrong-key", acknowledged: true, region: "westeurope", endpoint: "https://speech.example.test",
    });
    expect(credential.value).toBe("");
    expect(field("Region").value).toBe("westeurope");
    expect(field("Custom HTTPS endpoint (optional)").value).toBe("https://speech.example.test");
    expect(acknowledgement.checked).toBe(true);
    expect(document.querySelector(".provider-connection-details [role=status]")?.textContent).not.toBe("");
    expect(calls("bootstrap_app")).toHaveLength(1);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Amazon Polly/ })));
    expect((within(form).getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    expect(within(form).getByLabelText("Secret access key")).toBeTruthy();
  });
});

describe("recognition models", () => {
  it("shows progress only for the downloading model, disables the others, and names the model in the removal dialog", async () => {
    await openProviders();
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Speech to text" })));
    await settle();
    const cards = () => Array.from(document.querySelectorAll<HTMLElement>(".stt-model-card"));
    expect(cards()).toHaveLength(3);

    // the download answers only when it has ended: hold it
    let finish: (value: unknown) => void = () => undefined;
    const answer = bridge.invoke.bind(bridge);
    bridge.invoke = (command, args) => {
      if (command !== "download_stt_model") return answer(command, args);
      bridge.calls.push({ command, args });
      return new Promise((resolve) => (finish = resolve));
    };
    await act(async () => fireEvent.click(within(cards()[2]).getByRole("button", { name: "Download model" })));
    await act(async () => bridge.emit("stt-model-download", { modelId: "small-multilingual-q5", downloadedBytes: 5, totalBytes: 10 }));
    expect(document.querySelector(".stt-model-download")).toBeNull();
    await act(async () => bridge.emit("stt-model-download", { modelId: "medium-multilingual-q5", downloadedBytes: 269_500_000, totalBytes: 539_000_000 }));
    expect(within(cards()[2]).getByText(/50%/)).toBeTruthy();
    expect(within(cards()[1]).getByRole("button", { name: "Use model" }).hasAttribute("disabled")).toBe(true);
    expect(within(cards()[1]).getByRole("button", { name: "Remove" }).hasAttribute("disabled")).toBe(true);

    await act(async () => {
      finish(models.map((model) => (model.id === "medium-multilingual-q5" ? { ...model, installed: true } : model)));
    });
    await settle();
    expect(document.querySelector(".stt-model-download")).toBeNull();
    expect(document.querySelector(".stt-models-panel [role=status]")?.textContent).toBe("Model downloaded and ready.");

    await act(async () => fireEvent.click(within(cards()[1]).getByRole("button", { name: "Remove" })));
    expect(screen.getByRole("dialog").textContent).toContain("Remove Small Multilingual from this computer?");
  });
});
