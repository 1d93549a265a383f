import { Suspense } from "react";
import { afterEach, expect, test } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { lazyComponent } from "../src/lazyScreens";

afterEach(cleanup);

function Greeting({ text }: { text: string }) {
  return <p>{text}</p>;
}

test("a screen whose chunk has arrived shows on its first drawing, without the fallback", async () => {
  const lazy = lazyComponent(async () => Greeting);
  await lazy.preload();
  render(
    <Suspense fallback={<p>waiting</p>}>
      <lazy.Component text="shown" />
    </Suspense>,
  );
  expect(screen.getByText("shown")).toBeTruthy();
  expect(screen.queryByText("waiting")).toBeNull();
});

test("a screen drawn before its chunk arrives waits under the fallback, then shows", async () => {
  let arrive: (component: typeof Greeting) => void = () => {};
  const lazy = lazyComponent(() => new Promise<typeof Greeting>((resolve) => (arrive = resolve)));
  render(
    <Suspense fallback={<p>waiting</p>}>
      <lazy.Component text="shown" />
    </Suspense>,
  );
  expect(screen.getByText("waiting")).toBeTruthy();
  arrive(Greeting);
  expect(await screen.findByText("shown")).toBeTruthy();
});
