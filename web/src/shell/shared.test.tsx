// @vitest-environment jsdom
// The small shared pieces: icons' accessible names, the cloud tag, job state badges and the waveform.

import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { Icon } from "./Icon";
import { DecorativeWaveform, JobStateBadge, LocationTag, waveformBars } from "./shared";

afterEach(() => cleanup());

describe("shared pieces", () => {
  it("name an icon only when it has a label", () => {
    const { container } = render(
      <>
        <Icon name="sun" />
        <Icon name="moon" size={18} label="Dark" />
      </>,
    );
    const [plain, named] = container.querySelectorAll("svg");
    expect([plain.getAttribute("aria-hidden"), plain.getAttribute("width"), plain.getAttribute("stroke-width")]).toEqual(["true", "20", "1.75"]);
    expect(screen.getByRole("img", { name: "Dark" })).toBe(named);
  });

  it("tag cloud engines and show job states in the current language", () => {
    const { container } = render(
      <I18nProvider locale="zh-CN">
        <LocationTag location="local" />
        <LocationTag location="cloud" />
        {(["queued", "running", "completed", "failed", "cancelled"] as const).map((status) => (
          <JobStateBadge key={status} status={status} />
        ))}
      </I18nProvider>,
    );
    expect(container.querySelector(".text-tag.text-tag--cloud")?.textContent).toBe("云端");
    expect([...container.querySelectorAll(".job-state")].map((badge) => [badge.className, badge.textContent])).toEqual([
      ["job-state job-state--queued", "排队中"],
      ["job-state job-state--running", "进行中"],
      ["job-state job-state--completed", "已完成"],
      ["job-state job-state--failed", "失败"],
      ["job-state job-state--cancelled", "已取消"],
    ]);
  });

  it("draw 70 waveform bars, the compact ones at least 5 % high", () => {
    const { container } = render(
      <I18nProvider locale="en">
        <DecorativeWaveform />
        <DecorativeWaveform compact />
      </I18nProvider>,
    );
    const [full, compact] = screen.getAllByRole("img", { name: "Audio waveform" });
    expect(compact.className).toBe("waveform waveform--compact");
    const heights = (element: Element) => [...element.children].map((bar) => parseFloat((bar as HTMLElement).style.height));
    expect(heights(full)).toEqual(waveformBars);
    expect(heights(compact).slice(0, 4).map((height) => Math.round(height * 100) / 100)).toEqual([7.15, 12.1, 9.35, 17.05]);
    expect(Math.min(...heights(compact))).toBeGreaterThanOrEqual(5);
    expect(container.querySelectorAll(".waveform span")).toHaveLength(140);
  });
});
