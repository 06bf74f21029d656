// Figures as the screens write them: days and hours left, data used of a
// limit, prices, speeds and byte counts, and the two typed codes.
import { pageText } from './language';

const GiB = 1073741824;
const MiB = 1048576;

export function daysLeft(expiresIn: number): number {
  return Math.max(0, Math.ceil(expiresIn / 86400));
}

export function formatRemaining(expiresIn: number): { value: string; unit: string } {
  if (expiresIn <= 0) return { value: '0', unit: pageText('common.unit_days') };
  if (expiresIn >= 86400) return { value: String(daysLeft(expiresIn)), unit: pageText('common.unit_days') };
  if (expiresIn >= 3600) return { value: String(Math.ceil(expiresIn / 3600)), unit: pageText('common.unit_hours') };
  return { value: '<1', unit: pageText('common.unit_hours') };
}

function figure(n: number): string {
  if (n === 0) return '0';
  if (n >= 100) return String(Math.round(n));
  if (n >= 10) return n.toFixed(1);
  return n.toFixed(2);
}

export function formatDataPair(used: number, limit: number): { used: string; limit: string; unit: string } {
  const mb = limit > 0 && limit < GiB;
  const divisor = mb ? MiB : GiB;
  return { used: figure(used / divisor), limit: figure(limit / divisor), unit: mb ? 'MB' : 'GB' };
}

export function resetDays(trafficResetsIn: number): number {
  return Math.max(0, Math.ceil(trafficResetsIn / 86400));
}

export function gigabytes(bytes: number): string {
  return `${Math.round(bytes / GiB)} GB`;
}

export function formatPrice(amountCents: number, currency: string): string {
  const amount = amountCents / 100;
  const text = Number.isInteger(amount) ? String(amount) : amount.toFixed(2);
  const code = currency.toLowerCase();
  if (code === 'usd') return `$${text}`;
  if (code === 'cny') return `¥${text}`;
  return `${text} ${currency.toUpperCase()}`;
}

// The price per 30 days, in cents.
export function monthlyCents(amountCents: number, days: number): number {
  return days > 0 ? (amountCents / 100 / (days / 30)) * 100 : amountCents;
}

function codeChars(input: string, max: number): string {
  return input
    .toUpperCase()
    .replace(/[^0-9A-Z]/g, '')
    .slice(0, max);
}

export function formatActivationCode(input: string): string {
  const chars = codeChars(input, 12);
  return chars.match(/.{1,4}/g)?.join('-') ?? '';
}

export function formatInviteCode(input: string): string {
  return codeChars(input, 6);
}

export function formatSpeed(n: number): string {
  if (n < 1024) return `${n} B/s`;
  if (n < MiB) return `${(n / 1024).toFixed(1)} KB/s`;
  return `${(n / MiB).toFixed(2)} MB/s`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < MiB) return `${(n / 1024).toFixed(1)} KB`;
  if (n < GiB) return `${(n / MiB).toFixed(2)} MB`;
  return `${(n / GiB).toFixed(2)} GB`;
}
