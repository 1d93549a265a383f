// A failed action's text under the control that failed; rendered as text only.
export function ErrorLine({ error }: { error: string | null }) {
  if (error === null) return null;
  return (
    <p data-error className="text-[12px] text-right-hand">
      {error}
    </p>
  );
}
