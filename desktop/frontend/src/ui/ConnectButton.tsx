// The connect button: nested octagons, glowing while connected.
import type { Connection } from '../controller/controller';

function octagon(size: number, scale: number): string {
  const r = (size / 2) * scale;
  const c = size / 2;
  const points = [];
  for (let i = 0; i < 8; i++) {
    const a = ((45 * i - 22.5) * Math.PI) / 180;
    points.push(`${(c + r * Math.cos(a)).toFixed(2)},${(c + r * Math.sin(a)).toFixed(2)}`);
  }
  return points.join(' ');
}

interface Props {
  connection: Connection;
  label: string;
  disabled: boolean;
  onToggle: () => void;
}

export function ConnectButton({ connection, label, disabled, onToggle }: Props) {
  const size = 158;
  return (
    <button
      type="button"
      class={`connect connect-${connection}`}
      data-part="connect"
      data-connection={connection}
      disabled={disabled}
      onClick={onToggle}
    >
      {connection === 'connected' && !disabled && <span class="connect-glow" aria-hidden="true" />}
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
        <polygon class="oct-glow" points={octagon(size, 0.98)} />
        <polygon class="oct-outer" points={octagon(size, 0.94)} />
        <polygon class="oct-mid" points={octagon(size, 0.78)} />
        <polygon class="oct-core" points={octagon(size, 0.62)} />
      </svg>
      <span class="connect-label">{label}</span>
    </button>
  );
}
