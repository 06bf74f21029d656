// The connect button: five octagons around the centre and a dot, filled
// and glowing while connected, the outer one dashed and turning while
// connecting; the label over the drawing, below the dot and inside the
// filled octagon, in smaller type when it needs more room.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Connection } from '../controller/controller';
import { useSteppedAnimation } from './stepped_animation';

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

const labelSizes = ['large', 'medium', 'small', 'smallest'] as const;

// The label's type steps down, before the frame is drawn, until its text
// fits the room below the dot; the longest texts (a service's message,
// which the banner above shows whole) are cut after three lines of the
// smallest.
function useFittedLabel(label: string) {
  const ref = useRef<HTMLSpanElement>(null);
  const [fit, setFit] = useState({ label, step: 0 });
  const step = fit.label === label ? fit.step : 0;
  useLayoutEffect(() => {
    const e = ref.current;
    if (!e) return;
    const overflows = e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1;
    if (overflows && step < labelSizes.length - 1) setFit({ label, step: step + 1 });
    else if (fit.label !== label) setFit({ label, step });
  });
  return [ref, labelSizes[step]] as const;
}

interface Props {
  connection: Connection;
  label: string;
  disabled: boolean;
  onToggle: () => void;
  size?: number;
}

type Look = 'connected' | 'connecting' | 'idle';

const colours = {
  on: {
    outer: '#FF5A1F',
    ring: 'rgba(255,90,31,0.5)',
    body: ['#FF7A3D', '#C8330A'],
    edge: '#FF7A3D',
    shine: ['rgba(255,200,160,0.9)', 'rgba(255,90,31,0)'],
    inner: 'rgba(255,220,180,0.7)',
    dot: '#FFE4C9',
  },
  off: {
    outer: 'rgba(242,237,227,0.14)',
    ring: 'rgba(242,237,227,0.08)',
    body: ['#2A2520', '#0E0C0A'],
    edge: 'rgba(242,237,227,0.12)',
    shine: ['rgba(242,237,227,0.06)', 'rgba(242,237,227,0)'],
    inner: 'rgba(242,237,227,0.18)',
    dot: 'rgba(242,237,227,0.32)',
  },
};

export function ConnectButton({ connection, label, disabled, onToggle, size = 158 }: Props) {
  let look: Look = 'idle';
  if (!disabled && connection === 'connected') look = 'connected';
  if (!disabled && (connection === 'connecting' || connection === 'disconnecting')) look = 'connecting';
  const c = look === 'connected' ? colours.on : colours.off;
  // The glow's pulse while connected, the outer octagon's turn while
  // connecting.
  const ref = useSteppedAnimation<HTMLButtonElement>(look);
  const [labelRef, labelSize] = useFittedLabel(label);
  const centre = size / 2;
  // From just below the dot (radius 6 at most) to the filled octagon's
  // lower edge.
  const labelTop = centre + 10;
  const labelRoom = centre + 0.35 * size * Math.cos(Math.PI / 8) - labelTop;
  return (
    <button
      ref={ref}
      type="button"
      class={`connect connect-${look}`}
      data-part="connect"
      data-connection={connection}
      disabled={disabled}
      style={{ width: `${size}px`, height: `${size}px` }}
      onClick={onToggle}
    >
      {look === 'connected' && <span class="connect-glow" aria-hidden="true" />}
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
        <defs>
          <linearGradient id="connect-body" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stop-color={c.body[0]} />
            <stop offset="1" stop-color={c.body[1]} />
          </linearGradient>
          <linearGradient id="connect-shine" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stop-color={c.shine[0]} />
            <stop offset="1" stop-color={c.shine[1]} />
          </linearGradient>
        </defs>
        <polygon
          class="oct-outer"
          points={octagon(size, 0.98)}
          fill="none"
          stroke={c.outer}
          stroke-width="1"
          stroke-dasharray={look === 'connecting' ? '4 6' : undefined}
        />
        <polygon points={octagon(size, 0.84)} fill="none" stroke={c.ring} stroke-width="1" />
        <polygon points={octagon(size, 0.7)} fill="url(#connect-body)" stroke={c.edge} stroke-width="1.5" />
        <polygon points={octagon(size, 0.7)} fill="url(#connect-shine)" />
        <polygon points={octagon(size, 0.42)} fill="none" stroke={c.inner} stroke-width="1" />
        <circle cx={centre} cy={centre} r={look === 'connected' ? 6 : 4} fill={c.dot} />
      </svg>
      <span
        ref={labelRef}
        class={`connect-label connect-label-${labelSize}`}
        data-part="connect-label"
        style={{ top: `${labelTop}px`, maxHeight: `${labelRoom.toFixed(1)}px` }}
      >
        {label}
      </span>
    </button>
  );
}
