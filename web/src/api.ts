// One way to call the server: the bearer token of this tab, the envelope unwrapped, and
// the answers that change where the user is (401) or what they are told (403).
import { ElMessage } from 'element-plus'
import { session, signedOut } from './session'
import { t } from './i18n'

export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
  ) {
    super(message)
  }
}

export interface Answer<T = any> {
  data: T
  total?: number
  etag?: string
}

export interface CallOptions {
  query?: Record<string, unknown>
  body?: unknown
  headers?: Record<string, string>
  // Set by calls whose failure the caller handles itself (no message box).
  quiet?: boolean
}

export function queryString(query?: Record<string, unknown>): string {
  if (!query) return ''
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === '') continue
    q.set(k, String(v))
  }
  const s = q.toString()
  return s ? '?' + s : ''
}

async function send(method: string, path: string, opts: CallOptions): Promise<Response> {
  const headers: Record<string, string> = { ...(opts.headers ?? {}) }
  if (session.token) headers['Authorization'] = 'Bearer ' + session.token
  let body: BodyInit | undefined
  if (opts.body instanceof FormData) body = opts.body
  else if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(opts.body)
  }
  const res = await fetch(path + queryString(opts.query), { method, headers, body })
  if (res.status === 401 && session.token) {
    signedOut()
    throw new ApiError(401, t('msg.expired'))
  }
  if (res.status === 403) {
    if (!opts.quiet) ElMessage.error('无权限')
    throw new ApiError(403, '无权限')
  }
  return res
}

export async function call<T = any>(method: string, path: string, opts: CallOptions = {}): Promise<Answer<T>> {
  const res = await send(method, path, opts)
  let env: any = null
  try {
    env = await res.json()
  } catch {
    env = null
  }
  if (!res.ok || !env || env.success === false) {
    const detail = env?.error?.detail || env?.error?.id || res.statusText || String(res.status)
    if (!opts.quiet && res.status !== 400 && res.status !== 412) ElMessage.error(detail)
    throw new ApiError(res.status, detail)
  }
  return { data: env.data as T, total: env.total, etag: res.headers.get('ETag') ?? undefined }
}

// A file answer (export): saved under the name the server gives, or the fallback.
export async function download(path: string, query: Record<string, unknown>, fallback: string) {
  const res = await send('GET', path, { query })
  if (!res.ok) {
    let detail = res.statusText
    try {
      detail = (await res.json())?.error?.detail ?? detail
    } catch {
      /* not an envelope */
    }
    ElMessage.error(detail)
    throw new ApiError(res.status, detail)
  }
  const cd = res.headers.get('Content-Disposition') ?? ''
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(cd)
  saveBlob(await res.blob(), m ? decodeURIComponent(m[1]) : fallback)
}

export function saveBlob(blob: Blob, name: string) {
  const a = document.createElement('a')
  a.href = URL.createObjectURL(blob)
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(a.href), 10000)
}
