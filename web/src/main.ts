import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import 'element-plus/theme-chalk/el-message.css'
import 'element-plus/theme-chalk/el-message-box.css'
import './style.css'
import App from './App.vue'
import router from './router'
import { i18n, setLang } from './i18n'

setLang(i18n.global.locale.value as 'zh' | 'en')
createApp(App).use(router).use(i18n).mount('#app')
