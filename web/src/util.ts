const pad = (n: number) => String(n).padStart(2, '0')

// "2026-01-02T03:04:05.123Z" -> "2026-01-02 11:04" in the browser's zone; zero times are empty.
export function showTime(v: unknown): string {
  if (typeof v !== 'string' || !v || v.startsWith('0001-')) return ''
  const d = new Date(v)
  if (isNaN(d.getTime())) return v
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

// The form the server reads: RFC 3339 with the local offset, whole seconds.
export function toRFC3339(v: unknown): string | undefined {
  if (v instanceof Date) return fmt(v)
  if (typeof v !== 'string' || !v || v.startsWith('0001-')) return undefined
  return fmt(new Date(v))
}

function fmt(d: Date): string | undefined {
  if (isNaN(d.getTime())) return undefined
  const off = -d.getTimezoneOffset()
  const sign = off >= 0 ? '+' : '-'
  const a = Math.abs(off)
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}` +
    `${sign}${pad(Math.floor(a / 60))}:${pad(a % 60)}`
  )
}
